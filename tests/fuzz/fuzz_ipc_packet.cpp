// Fuzz target: a datagram as the IPC receiver takes it (packet, filters, query envelope),
// and the round trip of every packet it accepts.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipc/ipc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string buffer(reinterpret_cast<const char*>(data), size);
  ipc::IpcPacketPtr packet = ipc::ParsePacket(buffer);
  if (!packet) return 0;
  ipc::FilterReason(*packet, 10008, 4242);
  try {
    packet->data.get<ipc::QueryEnvelope>();
  } catch (const std::exception&) {
  }
  std::string wire;
  try {
    wire = ipc::SerializePacket(*packet);
  } catch (const nlohmann::json::exception&) {
    return 0;  // e.g. text that is not UTF-8: the sender refuses it
  }
  ipc::IpcPacketPtr back = ipc::ParsePacket(wire);
  if (!back || back->from != packet->from || back->to != packet->to || back->msg_id != packet->msg_id ||
      back->uac != packet->uac || back->to_process_id != packet->to_process_id ||
      back->from_process_id != packet->from_process_id || back->response_channel != packet->response_channel) {
    abort();
  }
  return 0;
}
