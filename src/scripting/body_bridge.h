#pragma once

#include <JavaScriptCore/JavaScript.h>

#include <optional>
#include <string>
#include <string_view>

namespace wirelark {

// How a message body crosses into a script and back: JSON as a script value, other UTF-8 as a
// string, anything else as Base64 beside a null body.
struct BodyBridge {
  struct Encoded {
    enum class Kind { empty, json, text, base64 };
    Kind kind = Kind::empty;
    // The JSON text (json), the body as text (text) or the Base64 of the bytes (base64).
    std::string text;

    bool operator==(const Encoded&) const = default;
  };

  // JSON is tried when there is no content type or it mentions "json"; a top-level scalar counts.
  static Encoded encode(std::string_view body, std::optional<std::string_view> contentType);
  // The text or Base64 form, for a body whose JSON the script engine would not take.
  static Encoded encodeWithoutJSON(std::string_view body);

  // The script's `body` and `bodyBase64` back to bytes. Absent means "leave the body as it is".
  // The content type does not take part in the decision.
  static std::optional<std::string> decode(JSContextRef context, JSValueRef value,
                                           JSValueRef base64,
                                           std::optional<std::string_view> contentType);

  // Whether the bytes are one JSON document (a top-level scalar allowed).
  static bool parsesAsJSON(std::string_view bytes);
};

}  // namespace wirelark
