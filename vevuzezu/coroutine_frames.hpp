#pragma once
// The one place of a GCC 12 workaround. GCC 12 reports -Wmismatched-new-delete for Asio's
// awaitable frames once it inlines their allocation: operator new and operator delete of
// awaitable_frame_base are a matching pair it fails to see through (a false positive).
// Every source file that defines coroutines includes this header first, which silences
// that one warning for the file.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
