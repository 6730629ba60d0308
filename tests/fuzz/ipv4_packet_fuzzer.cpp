// The tunnel's packet codec: every packet an application writes into the tunnel.
#include "core/tunnel/ipv4_packet.h"
#include "fuzz_support.h"

using namespace wirelark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto packet = IPv4Packet::parse(bytes);
  if (!packet) return 0;
  FUZZ_CHECK(packet->headerLength() >= 20 && packet->headerLength() <= size);
  FUZZ_CHECK(packet->raw() == bytes);
  const auto ports = packet->udpPorts();
  const auto payload = packet->udpPayload();
  // Ports and payload come together, only for whole UDP datagrams, and the payload lies inside.
  FUZZ_CHECK(ports.has_value() == payload.has_value());
  if (payload) {
    FUZZ_CHECK(!packet->isFragment() && packet->proto() == IPv4Packet::protocolUDP);
    FUZZ_CHECK(payload->size() + packet->headerLength() + 8 == size);
    // Whatever was read can be framed back, and the frame parses to the same facts.
    auto built = UDPDatagram::build(packet->destinationAddress(), packet->sourceAddress(),
                                    ports->destination, ports->source, *payload);
    FUZZ_CHECK(built.has_value() == (payload->size() <= UDPDatagram::maxPayload));
    if (built) {
      FUZZ_CHECK(IPChecksum::compute(std::string_view(*built).substr(0, 20)) == 0);
      auto again = IPv4Packet::parse(*built);
      FUZZ_CHECK(again && again->udpPayload() == *payload);
      FUZZ_CHECK(again->udpPorts()->source == ports->destination);
    }
  }
  return 0;
}
