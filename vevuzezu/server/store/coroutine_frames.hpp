#pragma once
// GCC 12 reports Asio's coroutine frame allocator (operator new/delete of
// awaitable_frame_base) as mismatched once it inlines them; the pair matches. Every
// source file here that defines coroutines includes this header.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
