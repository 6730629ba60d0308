#pragma once

#include <cstdint>

namespace wirelark::netstack {

// The stack's signed 8-bit error codes; callbacks receive and return them too.
using err_t = std::int8_t;

inline constexpr err_t ERR_OK = 0;           // success
inline constexpr err_t ERR_MEM = -1;         // out of memory (buffer, segment, control block)
inline constexpr err_t ERR_BUF = -2;         // no room for a header, no free local port
inline constexpr err_t ERR_TIMEOUT = -3;     // time-out
inline constexpr err_t ERR_RTE = -4;         // no route
inline constexpr err_t ERR_INPROGRESS = -5;  // the application still refuses earlier data
inline constexpr err_t ERR_VAL = -6;         // illegal value or state
inline constexpr err_t ERR_WOULDBLOCK = -7;  // operation would block
inline constexpr err_t ERR_USE = -8;         // local port in use
inline constexpr err_t ERR_ALREADY = -9;     // already connecting
inline constexpr err_t ERR_ISCONN = -10;     // already connected
inline constexpr err_t ERR_CONN = -11;       // not connected
inline constexpr err_t ERR_IF = -12;         // the interface has no output function yet
inline constexpr err_t ERR_ABRT = -13;       // connection aborted
inline constexpr err_t ERR_RST = -14;        // connection reset by the peer
inline constexpr err_t ERR_CLSD = -15;       // connection closed
inline constexpr err_t ERR_ARG = -16;        // illegal argument

// A short name for logs and test output ("ERR_RST").
const char* errName(err_t err);

}  // namespace wirelark::netstack
