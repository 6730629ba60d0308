#pragma once

#include <cstddef>
#include <cstdint>

// The stack's fixed configuration. These values shape the protocol the peer sees (window, MSS,
// options, timers); the pool sizes, which bound memory, live in Stack::Options.
namespace wirelark::netstack::config {

// IPv4
inline constexpr std::uint8_t IP_DEFAULT_TTL = 255;
inline constexpr std::uint8_t TCP_TTL = 255;
inline constexpr std::uint8_t UDP_TTL = 255;
inline constexpr std::uint8_t ICMP_TTL = 255;
inline constexpr std::size_t ICMP_DEST_UNREACH_DATASIZE = 8;
inline constexpr std::uint16_t IP_HLEN = 20;

// Head room every outgoing packet keeps for a link header.
inline constexpr std::uint16_t PBUF_LINK_HLEN = 14;
inline constexpr std::size_t MEM_ALIGNMENT = 4;
inline constexpr std::uint16_t PBUF_POOL_BUFSIZE = 1600;

// Local ports chosen automatically.
inline constexpr std::uint16_t LOCAL_PORT_RANGE_START = 0xC000;
inline constexpr std::uint16_t LOCAL_PORT_RANGE_END = 0xFFFF;

// TCP connection management
inline constexpr std::uint8_t TCP_PRIO_MIN = 1;
inline constexpr std::uint8_t TCP_PRIO_NORMAL = 64;
inline constexpr std::uint8_t TCP_PRIO_MAX = 127;
inline constexpr std::uint32_t TCP_TMR_INTERVAL = 250;  // ms; the slow timer runs every second run
inline constexpr std::uint32_t TCP_FAST_INTERVAL = TCP_TMR_INTERVAL;
inline constexpr std::uint32_t TCP_SLOW_INTERVAL = 2 * TCP_TMR_INTERVAL;
inline constexpr std::uint32_t TCP_MSL = 60000;
inline constexpr std::uint32_t TCP_FIN_WAIT_TIMEOUT = 20000;
inline constexpr std::uint32_t TCP_SYN_RCVD_TIMEOUT = 20000;
inline constexpr std::uint8_t TCP_MAXRTX = 12;
inline constexpr std::uint8_t TCP_SYNMAXRTX = 6;
inline constexpr std::uint32_t TCP_KEEPIDLE_DEFAULT = 7200000;
inline constexpr std::uint32_t TCP_KEEPINTVL_DEFAULT = 75000;
inline constexpr std::uint32_t TCP_KEEPCNT_DEFAULT = 9;
inline constexpr std::uint32_t TCP_ISS_START = 6510;

// TCP data transfer
inline constexpr std::uint16_t TCP_HLEN = 20;
inline constexpr std::uint16_t TCP_MSS = 1460;
inline constexpr std::uint16_t INITIAL_MSS = 536;
inline constexpr std::uint32_t TCP_WND = 46720;  // 32 * TCP_MSS
inline constexpr std::uint32_t TCP_SND_BUF = 46720;
inline constexpr std::uint16_t TCP_SND_QUEUELEN = 128;
inline constexpr std::uint16_t TCP_SNDQUEUELEN_OVERFLOW = 0xFFFF - 3;
inline constexpr std::uint8_t TCP_RCV_SCALE = 2;
inline constexpr std::uint8_t TCP_MAX_SACK_NUM = 4;
inline constexpr std::uint8_t TCP_OOSEQ_TIMEOUT = 6;
inline constexpr std::uint32_t TCP_WND_UPDATE_THRESHOLD = 5840;  // min(TCP_WND / 4, 4 * TCP_MSS)
inline constexpr std::uint16_t TCP_OVERSIZE = TCP_MSS;
inline constexpr std::uint32_t LWIP_TCP_RTO_TIME = 3000;
inline constexpr std::uint8_t TCP_MAX_OPTION_BYTES = 40;

// Header room in front of the payload for each layer.
inline constexpr std::uint16_t PBUF_TRANSPORT_HLEN = TCP_HLEN;
inline constexpr std::uint16_t PBUF_IP_HLEN = IP_HLEN;

}  // namespace wirelark::netstack::config
