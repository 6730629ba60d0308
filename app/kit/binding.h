#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace wirelark {

// A two-way connection to a value that someone else owns: views read the current value and write a
// new one through it, the owner keeps it.
template <typename Value>
struct Binding {
  std::function<Value()> get;
  std::function<void(Value)> set;

  // A binding to a plain variable; the variable must outlive the binding.
  static Binding to(Value& variable) {
    return {[&variable] { return variable; }, [&variable](Value value) { variable = value; }};
  }
};

}  // namespace wirelark
