#pragma once
// GCC 12 reports -Wmismatched-new-delete for Asio's awaitable frames, whose operator new
// and operator delete are a matching pair it fails to see through (a false positive). A
// source file that defines coroutines includes this header to silence that one warning.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
