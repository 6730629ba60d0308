#pragma once

#include <algorithm>
#include <cassert>
#include <compare>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/base/keyed_hash.h"

namespace wirelark::json {

// The object type of json::Value: members stay in the order they were added, as in nlohmann's
// ordered_map, and a hashed index of their keys sits beside them. ordered_map finds a key by
// scanning every member, so parsing a body with many keys took time quadratic in their number
// (80,000 keys: 7 s); with the index adding or finding a key costs the same at any size. The index
// hashes with a per-process key, so keys chosen to collide cannot bring the scan back.
//
// The template parameters are the ones nlohmann::basic_json hands to its object type; the order of
// the members is the only order, so the comparator is ignored.
template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class OrderedObject {
  static_assert(std::is_same_v<Key, std::string>, "keys are UTF-8 text");
  using Container = std::vector<std::pair<const Key, T>, Allocator>;

 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = typename Container::value_type;
  using allocator_type = Allocator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  // Transparent, so nlohmann looks keys up by string_view without building a std::string.
  using key_compare = std::equal_to<>;

  OrderedObject() = default;
  explicit OrderedObject(const Allocator& allocator) : items_(allocator) {}
  // Like a map, a key that comes again keeps its first value.
  template <class InputIt>
  OrderedObject(InputIt first, InputIt last, const Allocator& allocator = Allocator())
      : items_(allocator) {
    insert(first, last);
  }
  OrderedObject(std::initializer_list<value_type> init, const Allocator& allocator = Allocator())
      : items_(allocator) {
    insert(init.begin(), init.end());
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }

  bool empty() const noexcept { return items_.empty(); }
  size_type size() const noexcept { return items_.size(); }
  size_type max_size() const noexcept {
    return std::min<size_type>(items_.max_size(), std::numeric_limits<Slot>::max() - 1);
  }

  void clear() noexcept {
    items_.clear();
    slots_.clear();
  }

  iterator find(std::string_view key) {
    return begin() + static_cast<difference_type>(position(key));
  }
  const_iterator find(std::string_view key) const {
    return begin() + static_cast<difference_type>(position(key));
  }
  size_type count(std::string_view key) const { return position(key) == size() ? 0 : 1; }

  T& at(std::string_view key) {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }
  const T& at(std::string_view key) const {
    auto it = find(key);
    if (it == end()) throw std::out_of_range("key not found");
    return it->second;
  }

  T& operator[](std::string_view key) { return emplace(key, T{}).first->second; }
  const T& operator[](std::string_view key) const { return at(key); }

  // Adds the member unless the key is there already; either way the iterator names the member.
  template <class K, class V>
  std::pair<iterator, bool> emplace(K&& key, V&& value) {
    const std::string_view view(key);
    // Small objects are scanned and never pay for the hash.
    const bool indexed = !slots_.empty();
    const size_t hash = indexed ? KeyedHash{}(view) : 0;
    const size_t found = indexed ? position(view, hash) : scan(view);
    if (found != size()) return {begin() + difference(found), false};
    reserveOneMore();
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<V>(value)));
    if (!slots_.empty()) place(size() - 1, indexed ? hash : KeyedHash{}(items_.back().first));
    return {std::prev(end()), true};
  }

  std::pair<iterator, bool> insert(value_type&& value) {
    return emplace(value.first, std::move(value.second));
  }
  std::pair<iterator, bool> insert(const value_type& value) {
    return emplace(value.first, value.second);
  }
  template <class InputIt>
  void insert(InputIt first, InputIt last) {
    for (; first != last; ++first) emplace(first->first, first->second);
  }

  size_type erase(std::string_view key) {
    auto it = find(key);
    if (it == end()) return 0;
    erase(it);
    return 1;
  }
  iterator erase(iterator position) { return erase(position, std::next(position)); }
  iterator erase(iterator first, iterator last) {
    const auto offset = std::distance(begin(), first);
    const auto removed = std::distance(first, last);
    if (removed == 0) return first;
    // Keys are const, so later members are rebuilt in place rather than assigned.
    for (auto it = first; std::next(it, removed) != end(); ++it) {
      auto& source = *std::next(it, removed);
      it->~value_type();
      ::new (static_cast<void*>(std::addressof(*it)))
          value_type(source.first, std::move(source.second));
    }
    for (auto n = removed; n > 0; --n) items_.pop_back();
    rebuildIndex();
    return begin() + offset;
  }

  friend bool operator==(const OrderedObject& a, const OrderedObject& b) {
    return a.items_ == b.items_;
  }
  friend auto operator<=>(const OrderedObject& a, const OrderedObject& b) {
    return a.items_ <=> b.items_;
  }
  friend bool operator<(const OrderedObject& a, const OrderedObject& b) {
    return a.items_ < b.items_;
  }

 private:
  using Slot = uint32_t;  // a member's position plus one; 0 marks an empty slot
  // Up to this many members a scan is as quick as hashing, and small objects (nearly all of them)
  // carry no index.
  static constexpr size_t scanLimit = 8;

  static difference_type difference(size_t n) { return static_cast<difference_type>(n); }
  size_t position(std::string_view key) const {
    return slots_.empty() ? scan(key) : position(key, KeyedHash{}(key));
  }
  // The member's position, or size() when there is none.
  size_t position(std::string_view key, size_t hash) const {
    if (slots_.empty()) return scan(key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      Slot slot = slots_[i];
      if (slot == 0) return size();
      if (items_[slot - 1].first == key) return slot - 1;
    }
  }
  size_t scan(std::string_view key) const {
    for (size_t i = 0; i < size(); ++i) {
      if (items_[i].first == key) return i;
    }
    return size();
  }

  void place(size_t position, size_t hash) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = static_cast<Slot>(position + 1);
  }

  void rebuildIndex(size_t members) {
    slots_.clear();
    if (members <= scanLimit) return;
    size_t capacity = 16;
    while (capacity < members * 2) capacity *= 2;
    slots_.assign(capacity, 0);
    for (size_t i = 0; i < size(); ++i) place(i, KeyedHash{}(items_[i].first));
  }
  void rebuildIndex() { rebuildIndex(size()); }

  // Room for one more member, in the index and in the storage, before anything changes, so a
  // failed allocation leaves the object as it was.
  void reserveOneMore() {
    if (size() + 1 >= max_size()) throw std::length_error("JSON object too large");
    const size_t members = size() + 1;
    if (members > scanLimit && members * 2 > slots_.size()) rebuildIndex(members);
    if (items_.size() < items_.capacity()) return;
    // std::vector copies rather than moves members whose key is const (the move may throw), and
    // copying would duplicate every nested value on each growth. Values are moved here; only the
    // keys are copied.
    Container bigger(items_.get_allocator());
    bigger.reserve(std::max<size_t>(4, items_.capacity() * 2));
    try {
      for (auto& item : items_) bigger.emplace_back(item.first, std::move(item.second));
    } catch (...) {
      for (size_t i = 0; i < bigger.size(); ++i) items_[i].second = std::move(bigger[i].second);
      throw;
    }
    items_.swap(bigger);
  }

  Container items_;
  std::vector<Slot> slots_;
};

}  // namespace wirelark::json
