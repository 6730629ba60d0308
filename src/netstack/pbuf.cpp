/*
 * Implements the stack's packet buffers: a pbuf is a header followed, for pool and heap kinds, by
 * its payload in the same allocation, and a packet is a linked chain in which each node's tot_len
 * is its own len plus the tot_len of the node after it. Allocation takes headers from MEMP_PBUF,
 * fixed elements from MEMP_PBUF_POOL or a heap block from mem_malloc, and pbuf_free returns each
 * node to the source its type bits name once its reference count reaches zero. The other functions
 * move a payload pointer to add or strip headers, walk chains by offset, and copy, search and
 * split them.
 */
#include <cstring>
#include <memory>

#include "netstack/sanitizer.h"
#include "netstack/stack.h"
#include "netstack/stack_assert.h"
#include "netstack/stack_config.h"

namespace wirelark::netstack {

namespace {

// Rounds up to a multiple of MEM_ALIGNMENT; with an alignment of 4, 13 becomes 16 and 16 stays 16.
constexpr std::size_t alignSize(std::size_t n) {
  return (n + config::MEM_ALIGNMENT - 1) / config::MEM_ALIGNMENT * config::MEM_ALIGNMENT;
}
// The header is padded to the alignment so a payload placed right after it starts aligned.
constexpr std::size_t kPbufHeaderSize = alignSize(sizeof(pbuf));

std::uint8_t* alignPointer(std::uint8_t* p) {
  const auto address = reinterpret_cast<std::uintptr_t>(p);
  // Moves the pointer forward by 0 to MEM_ALIGNMENT minus 1 bytes, never backward.
  return p + (alignSize(address) - address);
}

// A fresh node starts with ref 1, so one pbuf_free releases it, with no successor and no flags;
// totLen and len differ only for pool nodes that have successors.
void initAllocated(pbuf* p, void* payload, std::uint16_t totLen, std::uint16_t len,
                   pbuf_type type) {
  p->next = nullptr;
  p->payload = payload;
  p->tot_len = totLen;
  p->len = len;
  p->type_internal = static_cast<std::uint8_t>(type);
  p->flags = 0;
  p->ref = 1;
  p->if_idx = NETIF_NO_INDEX;
}

std::uint8_t* bytes(const pbuf* p) { return static_cast<std::uint8_t*>(p->payload); }

}  // namespace

// Under AddressSanitizer the pool element past the buffer's length is marked unreadable, so that
// parsing that runs past a received packet is reported even though the element is larger.
void Stack::poisonPoolTail(pbuf* p) {
  if constexpr (kAddressSanitizer) {
    // The pool element is taken to end PBUF_POOL_BUFSIZE_ALIGNED bytes past the padded header;
    // everything from payload plus len up to there is poisoned.
    auto* elementEnd =
        reinterpret_cast<std::uint8_t*>(p) + kPbufHeaderSize + PBUF_POOL_BUFSIZE_ALIGNED;
    std::uint8_t* tail = bytes(p) + p->len;
    if (tail < elementEnd) poisonMemory(tail, static_cast<std::size_t>(elementEnd - tail));
  } else {
    (void)p;
  }
}

pbuf* Stack::pbuf_alloc(pbuf_layer layer, std::uint16_t length, pbuf_type type) {
  // The layer value is the headroom in bytes kept before the payload for headers added later.
  std::size_t offset = layer;
  switch (type) {
    case PBUF_REF:
    // These kinds get only a header; the payload stays null for the caller to point at data held
    // elsewhere.
    case PBUF_ROM: {
      auto* p = static_cast<pbuf*>(memp_malloc(MEMP_PBUF));
      if (p == nullptr) return nullptr;
      initAllocated(p, nullptr, length, length, type);
      return p;
    }
    case PBUF_POOL: {
      pbuf* head = nullptr;
      pbuf* last = nullptr;
      std::uint16_t remaining = length;
      // Fills pool elements until length is covered; only the first keeps the headroom. Example
      // with 512-byte elements, 56 bytes of aligned headroom and length 1000: nodes get len 456,
      // 512 and 32, with tot_len 1000, 544 and 32.
      do {
        auto* q = static_cast<pbuf*>(memp_malloc(MEMP_PBUF_POOL));
        if (q == nullptr) {
          // The stack's pending flag is set and any part already built is freed, so a failure
          // returns nothing allocated.
          pbuf_free_ooseq_pending_ = true;
          if (head) pbuf_free(head);
          return nullptr;
        }
        const std::size_t room = PBUF_POOL_BUFSIZE_ALIGNED - alignSize(offset);
        const auto qlen = static_cast<std::uint16_t>(remaining < room ? remaining : room);
        std::uint8_t* payload =
            alignPointer(reinterpret_cast<std::uint8_t*>(q) + kPbufHeaderSize + offset);
        // Giving each node the bytes still remaining as tot_len keeps the chain rule without a
        // second pass.
        initAllocated(q, payload, remaining, qlen, type);
        NETSTACK_ASSERT("pbuf_alloc: pbuf q->payload properly aligned",
                        reinterpret_cast<std::uintptr_t>(payload) % config::MEM_ALIGNMENT == 0);
        poisonPoolTail(q);
        if (head == nullptr) {
          head = q;
        } else {
          last->next = q;
        }
        last = q;
        remaining = static_cast<std::uint16_t>(remaining - qlen);
        // Only the first node carries headroom; later nodes use their whole room.
        offset = 0;
      } while (remaining > 0);
      return head;
    }
    case PBUF_RAM: {
      // Header, aligned headroom and aligned payload share one heap block, so one mem_free
      // releases the whole buffer.
      const std::size_t payloadLength = alignSize(offset) + alignSize(length);
      auto* p = static_cast<pbuf*>(mem_malloc(kPbufHeaderSize + payloadLength));
      if (p == nullptr) return nullptr;
      initAllocated(p, alignPointer(reinterpret_cast<std::uint8_t*>(p) + kPbufHeaderSize + offset),
                    length, length, type);
      return p;
    }
  }
  // Reached only for a type outside the four cases above.
  NETSTACK_ASSERT("pbuf_alloc: erroneous type", false);
  return nullptr;
}

// Returns how many nodes were released. It stops at the first node still referenced after its
// decrement, since that node keeps its successors: a 3-node chain whose second node has ref 2
// returns 1 and leaves nodes two and three in place.
std::uint8_t Stack::pbuf_free(pbuf* p) {
  NETSTACK_ASSERT("p != NULL", p != nullptr);
  std::uint8_t count = 0;
  while (p != nullptr) {
    NETSTACK_ASSERT("pbuf_free: p->ref > 0", p->ref > 0);
    if (--p->ref != 0) break;
    pbuf* next = p->next;
    // Only the allocation-source bits of the type choose where the memory goes back.
    switch (p->type_internal & PBUF_TYPE_ALLOC_SRC_MASK) {
      case PBUF_TYPE_ALLOC_SRC_PBUF_POOL:
        memp_free(MEMP_PBUF_POOL, p);
        break;
      case PBUF_TYPE_ALLOC_SRC_REF_POOL:
        memp_free(MEMP_PBUF, p);
        break;
      case PBUF_TYPE_ALLOC_SRC_HEAP:
        mem_free(p);
        break;
      default:
        NETSTACK_ASSERT("invalid pbuf type", false);
    }
    ++count;
    p = next;
  }
  return count;
}

// Example with nodes of len 100, 100 and 100 and newLength 150: the first node's tot_len goes from
// 300 to 150, the second's len and tot_len become 50, and the third is freed. The trimmed node
// keeps its memory.
void Stack::pbuf_realloc(pbuf* p, std::uint16_t newLength) {
  NETSTACK_ASSERT("pbuf_realloc: p != NULL", p != nullptr);
  if (newLength >= p->tot_len) return;  // only shrinks
  const std::uint16_t shrink = static_cast<std::uint16_t>(p->tot_len - newLength);
  std::uint16_t remaining = newLength;
  pbuf* q = p;
  while (remaining > q->len) {
    remaining = static_cast<std::uint16_t>(remaining - q->len);
    q->tot_len = static_cast<std::uint16_t>(q->tot_len - shrink);
    q = q->next;
    NETSTACK_ASSERT("pbuf_realloc: q != NULL", q != nullptr);
  }
  q->len = remaining;
  q->tot_len = remaining;
  // Freeing the cut tail releases its nodes only as far as their reference counts allow.
  if (q->next != nullptr) pbuf_free(q->next);
  q->next = nullptr;
}

// Moves the payload back into headroom; returns 0 on success and 1 when refused. Buffers whose
// data is not contiguous with the header are refused unless force is set, and then the pointer
// moves with no bound tested.
std::uint8_t Stack::pbufAddHeaderImpl(pbuf* p, std::size_t increment, bool force) {
  if (p == nullptr || increment > 0xFFFF) return 1;
  if (increment == 0) return 0;
  // The sum is taken in 16 bits: tot_len 65000 plus 600 wraps to 64, which is below 600, so the
  // call fails.
  if (static_cast<std::uint16_t>(increment + p->tot_len) < increment) return 1;
  std::uint8_t* payload = bytes(p) - increment;
  if (p->type_internal & PBUF_TYPE_FLAG_STRUCT_DATA_CONTIGUOUS) {
    // Contiguous buffers may not move the payload in front of the end of their header.
    if (payload < reinterpret_cast<std::uint8_t*>(p) + kPbufHeaderSize) return 1;
  } else if (!force) {
    return 1;
  }
  p->payload = payload;
  p->len = static_cast<std::uint16_t>(p->len + increment);
  p->tot_len = static_cast<std::uint16_t>(p->tot_len + increment);
  return 0;
}

std::uint8_t Stack::pbuf_add_header(pbuf* p, std::size_t increment) {
  return pbufAddHeaderImpl(p, increment, false);
}

std::uint8_t Stack::pbuf_add_header_force(pbuf* p, std::size_t increment) {
  return pbufAddHeaderImpl(p, increment, true);
}

std::uint8_t Stack::pbuf_remove_header(pbuf* p, std::size_t decrement) {
  if (p == nullptr || decrement > 0xFFFF) return 1;
  if (decrement == 0) return 0;
  // Only the first node changes: stripping more than its own len fails even when the chain is long
  // enough; pbuf_free_header covers that case.
  if (decrement > p->len) {
    diag("increment_magnitude <= p->len");
    return 1;
  }
  p->payload = bytes(p) + decrement;
  p->len = static_cast<std::uint16_t>(p->len - decrement);
  p->tot_len = static_cast<std::uint16_t>(p->tot_len - decrement);
  return 0;
}

std::uint8_t Stack::pbuf_header(pbuf* p, std::int16_t increment) {
  // A negative increment strips that many bytes; the negation is done in int, so -32768 becomes
  // 32768.
  if (increment < 0) return pbuf_remove_header(p, static_cast<std::size_t>(-increment));
  return pbufAddHeaderImpl(p, static_cast<std::size_t>(increment), false);
}

std::uint8_t Stack::pbuf_header_force(pbuf* p, std::int16_t increment) {
  if (increment < 0) return pbuf_remove_header(p, static_cast<std::size_t>(-increment));
  return pbufAddHeaderImpl(p, static_cast<std::size_t>(increment), true);
}

// Drops size bytes from the front and returns the new head, or null when the chain held no more
// than size bytes. Example with lens 100 and 100 and size 150: the first node is freed and 50
// bytes are stripped from the second.
pbuf* Stack::pbuf_free_header(pbuf* q, std::uint16_t size) {
  pbuf* p = q;
  std::uint16_t freeLeft = size;
  while (freeLeft > 0 && p != nullptr) {
    if (freeLeft >= p->len) {
      pbuf* f = p;
      freeLeft = static_cast<std::uint16_t>(freeLeft - p->len);
      p = p->next;
      // Cutting the link first stops pbuf_free from walking on into nodes still in use.
      f->next = nullptr;
      pbuf_free(f);
    } else {
      pbuf_remove_header(p, freeLeft);
      freeLeft = 0;
    }
  }
  return p;
}

std::uint16_t Stack::pbuf_clen(const pbuf* p) const {
  std::uint16_t count = 0;
  for (; p != nullptr; p = p->next) ++count;
  return count;
}

void Stack::pbuf_ref(pbuf* p) {
  if (p == nullptr) return;
  // The count is 8 bits, so one more reference is allowed only below 255.
  NETSTACK_ASSERT("pbuf ref overflow", p->ref < 0xFF);
  ++p->ref;
}

// Appends tail without taking a reference: the reference the caller held on tail now belongs to
// the chain. Every node before the last gains tail's tot_len, then the last is linked.
void Stack::pbuf_cat(pbuf* head, pbuf* tail) {
  if (head == nullptr || tail == nullptr) {
    diag("(h != NULL) && (t != NULL) (programmer violates API)");
    return;
  }
  pbuf* p = head;
  for (; p->next != nullptr; p = p->next) {
    p->tot_len = static_cast<std::uint16_t>(p->tot_len + tail->tot_len);
  }
  NETSTACK_ASSERT("p->tot_len == p->len (of last pbuf in chain)", p->tot_len == p->len);
  p->tot_len = static_cast<std::uint16_t>(p->tot_len + tail->tot_len);
  p->next = tail;
}

void Stack::pbuf_chain(pbuf* head, pbuf* tail) {
  pbuf_cat(head, tail);
  // Unlike pbuf_cat, the caller keeps its own reference to tail and must still free it.
  pbuf_ref(tail);
}

// Detaches the first node and drops its reference to the rest; returns the rest as its own chain,
// or null when that drop freed the rest's first node.
pbuf* Stack::pbuf_dechain(pbuf* p) {
  pbuf* q = p->next;
  std::uint8_t tailGone = 1;
  if (q != nullptr) {
    NETSTACK_ASSERT("p->tot_len == p->len + q->tot_len", q->tot_len == p->tot_len - p->len);
    q->tot_len = static_cast<std::uint16_t>(p->tot_len - p->len);
    p->next = nullptr;
    p->tot_len = p->len;
    tailGone = pbuf_free(q);
  }
  NETSTACK_ASSERT("p->tot_len == p->len", p->tot_len == p->len);
  return tailGone > 0 ? nullptr : q;
}

err_t Stack::pbuf_copy(pbuf* to, const pbuf* from) {
  if (from == nullptr) {
    diag("pbuf_copy: invalid source");
    return ERR_ARG;
  }
  // Copies all of from into the start of to.
  return pbuf_copy_partial_pbuf(to, from, from->tot_len, 0);
}

// Copies `length` bytes from the start of `from` into `to`, starting `offset` bytes into `to`.
err_t Stack::pbuf_copy_partial_pbuf(pbuf* to, const pbuf* from, std::uint16_t length,
                                    std::uint16_t offset) {
  if (from == nullptr) {
    diag("pbuf_copy_partial_pbuf: invalid source");
    return ERR_ARG;
  }
  if (to == nullptr) {
    diag("pbuf_copy_partial_pbuf: invalid destination");
    return ERR_ARG;
  }
  if (length > from->tot_len) {
    diag("pbuf_copy_partial_pbuf: copy_len bigger than source");
    return ERR_ARG;
  }
  if (std::size_t{offset} + length > to->tot_len) {
    diag("pbuf_copy_partial_pbuf: target not big enough");
    return ERR_MEM;
  }
  std::size_t offsetTo = offset;
  // Skips whole destination nodes to reach the offset; a zero-length node ends the skip.
  while (to != nullptr && offsetTo >= to->len && to->len > 0) {
    offsetTo -= to->len;
    to = to->next;
  }
  std::size_t offsetFrom = 0;
  std::size_t left = length;
  // Copies in pieces that end where either current node ends, advancing each side on its own.
  // Example with destination lens 60 and 60 and a 100-byte source: pieces of 60 and then 40.
  while (left > 0 && to != nullptr && from != nullptr) {
    std::size_t n = std::min<std::size_t>(to->len - offsetTo, from->len - offsetFrom);
    n = std::min(n, left);
    std::memcpy(bytes(to) + offsetTo, bytes(from) + offsetFrom, n);
    offsetTo += n;
    offsetFrom += n;
    left -= n;
    if (offsetFrom >= from->len) {
      offsetFrom = 0;
      from = from->next;
    }
    if (offsetTo >= to->len) {
      offsetTo = 0;
      to = to->next;
    }
  }
  // ERR_ARG only when a chain ran out before length bytes were copied.
  return left == 0 ? ERR_OK : ERR_ARG;
}

// Flattens length bytes from offset into destination and returns how many were copied, fewer when
// the chain is shorter; nodes lying wholly before offset are skipped.
std::uint16_t Stack::pbuf_copy_partial(const pbuf* buf, void* destination, std::uint16_t length,
                                       std::uint16_t offset) const {
  if (buf == nullptr || destination == nullptr) return 0;
  auto* out = static_cast<std::uint8_t*>(destination);
  std::uint16_t copied = 0;
  for (const pbuf* p = buf; length != 0 && p != nullptr; p = p->next) {
    if (offset != 0 && offset >= p->len) {
      offset = static_cast<std::uint16_t>(offset - p->len);
      continue;
    }
    std::uint16_t n = static_cast<std::uint16_t>(p->len - offset);
    if (n > length) n = length;
    std::memcpy(out + copied, bytes(p) + offset, n);
    copied = static_cast<std::uint16_t>(copied + n);
    length = static_cast<std::uint16_t>(length - n);
    offset = 0;
  }
  return copied;
}

void* Stack::pbuf_get_contiguous(const pbuf* p, void* buffer, std::size_t bufferSize,
                                 std::uint16_t length, std::uint16_t offset) const {
  if (p == nullptr || buffer == nullptr || bufferSize < length) return nullptr;
  std::uint16_t inner = 0;
  const pbuf* q = pbuf_skip(const_cast<pbuf*>(p), offset, &inner);
  if (q == nullptr) return nullptr;
  // When the range lies inside one node, a pointer into that node is returned and nothing is
  // copied.
  if (q->len >= std::size_t{inner} + length) return bytes(q) + inner;
  const std::uint16_t copied = pbuf_copy_partial(q, buffer, length, inner);
  return copied == length ? buffer : nullptr;
}

// Fills the chain from its start, node by node; a chain shorter than length fails with ERR_MEM
// before anything is copied.
err_t Stack::pbuf_take(pbuf* buf, const void* data, std::uint16_t length) {
  if (buf == nullptr) {
    diag("pbuf_take: invalid buf");
    return ERR_ARG;
  }
  if (data == nullptr) {
    diag("pbuf_take: invalid dataptr");
    return ERR_ARG;
  }
  if (buf->tot_len < length) {
    diag("pbuf_take: buf not large enough");
    return ERR_MEM;
  }
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::uint16_t copied = 0;
  for (pbuf* p = buf; copied < length; p = p->next) {
    NETSTACK_ASSERT("pbuf_take: invalid pbuf", p != nullptr);
    std::uint16_t n = static_cast<std::uint16_t>(length - copied);
    if (n > p->len) n = p->len;
    std::memcpy(p->payload, in + copied, n);
    copied = static_cast<std::uint16_t>(copied + n);
  }
  return ERR_OK;
}

err_t Stack::pbuf_take_at(pbuf* buf, const void* data, std::uint16_t length, std::uint16_t offset) {
  std::uint16_t target = 0;
  pbuf* q = pbuf_skip(buf, offset, &target);
  // The node holding offset must have at least target plus length bytes from its start to the
  // chain's end.
  if (q == nullptr || q->tot_len < std::size_t{target} + length) return ERR_MEM;
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::uint16_t first = static_cast<std::uint16_t>(q->len - target);
  if (first > length) first = length;
  std::memcpy(bytes(q) + target, in, first);
  const std::uint16_t rest = static_cast<std::uint16_t>(length - first);
  // Whatever does not fit in the first node is written from the start of the next one.
  if (rest > 0) return pbuf_take(q->next, in + first, rest);
  return ERR_OK;
}

// Returns the node holding offset and the offset inside it, or null past the end. An offset equal
// to a node's len moves on to the next node, so a returned node's len is always greater than
// *remaining.
pbuf* Stack::pbuf_skip(pbuf* in, std::uint16_t offset, std::uint16_t* remaining) const {
  std::uint16_t left = offset;
  pbuf* q = in;
  while (q != nullptr && q->len <= left) {
    left = static_cast<std::uint16_t>(left - q->len);
    q = q->next;
  }
  if (remaining) *remaining = left;
  return q;
}

pbuf* Stack::pbuf_coalesce(pbuf* p, pbuf_layer layer) {
  // A one-node buffer is returned as is; if the copy cannot be allocated, the original chain is
  // returned unchanged, and on success it is freed.
  if (p->next == nullptr) return p;
  pbuf* q = pbuf_clone(layer, PBUF_RAM, p);
  if (q == nullptr) return p;
  pbuf_free(p);
  return q;
}

pbuf* Stack::pbuf_clone(pbuf_layer layer, pbuf_type type, pbuf* p) {
  pbuf* q = pbuf_alloc(layer, p->tot_len, type);
  if (q == nullptr) return nullptr;
  if (pbuf_copy(q, p) != ERR_OK) {
    pbuf_free(q);
    return nullptr;
  }
  return q;
}

int Stack::pbuf_try_get_at(const pbuf* p, std::uint16_t offset) const {
  std::uint16_t inner = 0;
  const pbuf* q = pbuf_skip(const_cast<pbuf*>(p), offset, &inner);
  // -1 past the end keeps all 256 byte values apart from "no byte".
  if (q != nullptr && q->len > inner) return bytes(q)[inner];
  return -1;
}

std::uint8_t Stack::pbuf_get_at(const pbuf* p, std::uint16_t offset) const {
  const int value = pbuf_try_get_at(p, offset);
  // Past the end this reads as 0, the same as a zero byte.
  return value >= 0 ? static_cast<std::uint8_t>(value) : 0;
}

void Stack::pbuf_put_at(pbuf* p, std::uint16_t offset, std::uint8_t data) {
  std::uint16_t inner = 0;
  pbuf* q = pbuf_skip(p, offset, &inner);
  if (q != nullptr && q->len > inner) bytes(q)[inner] = data;
}

std::uint16_t Stack::pbuf_memcmp(const pbuf* p, std::uint16_t offset, const void* s2,
                                 std::uint16_t n) const {
  // Returns 0 when equal, the 1-based index of the first differing byte otherwise, and 0xFFFF when
  // the range runs past tot_len. Each byte is fetched by its own walk from the head.
  if (p == nullptr || p->tot_len < std::size_t{offset} + n) return 0xFFFF;
  const auto* other = static_cast<const std::uint8_t*>(s2);
  for (std::uint16_t i = 0; i < n; ++i) {
    const std::uint8_t a = pbuf_get_at(p, static_cast<std::uint16_t>(offset + i));
    if (a != other[i]) return static_cast<std::uint16_t>(i + 1);
  }
  return 0;
}

std::uint16_t Stack::pbuf_memfind(const pbuf* p, const void* mem, std::uint16_t memLength,
                                  std::uint16_t startOffset) const {
  if (p == nullptr || p->tot_len < memLength) return 0xFFFF;
  const std::uint16_t maxOffset = static_cast<std::uint16_t>(p->tot_len - memLength);
  // The index is 32-bit so the loop can end when maxOffset is 0xFFFF. Example with tot_len 10 and
  // a 3-byte pattern: offsets startOffset to 7 are tried.
  for (std::uint32_t i = startOffset; i <= maxOffset; ++i) {
    if (pbuf_memcmp(p, static_cast<std::uint16_t>(i), mem, memLength) == 0) {
      return static_cast<std::uint16_t>(i);
    }
  }
  return 0xFFFF;
}

std::uint16_t Stack::pbuf_strstr(const pbuf* p, const char* substring) const {
  // An empty or missing substring counts as not found.
  if (substring == nullptr || substring[0] == 0 || p == nullptr) return 0xFFFF;
  const std::size_t length = std::strlen(substring);
  if (length >= 0xFFFF) return 0xFFFF;
  return pbuf_memfind(p, substring, static_cast<std::uint16_t>(length), 0);
}

// Cuts the chain before the first node whose len would wrap the front's 16-bit total, and puts the
// remainder in rest. Example: a front total of 65000 plus a 1000-byte node wraps to 464, below
// 65000, so the cut falls before that node.
void Stack::pbuf_split_64k(pbuf* p, pbuf** rest) {
  *rest = nullptr;
  if (p == nullptr || p->next == nullptr) return;
  std::uint16_t frontLength = p->len;
  pbuf* i = p;
  pbuf* r = p->next;
  // Running length as 16 bits: stop where adding the next buffer would wrap.
  while (r != nullptr && static_cast<std::uint16_t>(frontLength + r->len) >= frontLength) {
    frontLength = static_cast<std::uint16_t>(frontLength + r->len);
    i = r;
    r = r->next;
  }
  *rest = r;
  if (r == nullptr) return;
  i->next = nullptr;
  for (pbuf* q = p; q != nullptr; q = q->next) {
    // Each front node drops the rest's total from its own tot_len.
    q->tot_len = static_cast<std::uint16_t>(q->tot_len - r->tot_len);
  }
  // A FIN on the head is set on rest too, so the last part still carries it.
  if (p->flags & PBUF_FLAG_TCP_FIN) r->flags |= PBUF_FLAG_TCP_FIN;
}

}  // namespace wirelark::netstack
