#pragma once

#include <memory>

namespace wirelark {

// The owner of every object a C library hands out with a matching free function (OpenSSL, SQLite,
// ICU, JavaScriptCore, and the protocol libraries to come): a std::unique_ptr whose deleter calls
// `Free`, so no early return or exception leaks one. `Free` may return anything; its result is
// ignored, and it is never called with a null pointer.
//
//   using X509Ptr = CHandle<X509, X509_free>;
//   X509Ptr certificate(X509_new());
template <auto Free>
struct CFree {
  template <typename T>
  void operator()(T* object) const noexcept {
    Free(object);
  }
};

template <typename T, auto Free>
using CHandle = std::unique_ptr<T, CFree<Free>>;

}  // namespace wirelark
