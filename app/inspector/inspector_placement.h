#pragma once

namespace wirelark {

// Where the inspector sits: beside the traffic table with request above response, or below it
// with request and response side by side. Stored as "right" or "bottom".
enum class InspectorPlacement { right, bottom };

}  // namespace wirelark
