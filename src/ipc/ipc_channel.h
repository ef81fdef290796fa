// A named message channel between processes of the platform: a Unix datagram socket named
// from the elevation flag and the channel name, in the folder <prefix>/ipc. That folder is
// private (mode 0700, owned by the prefix's owner): another user can neither take a
// channel's name first nor reach a listener. A receiver also keeps only datagrams from
// processes of its own user or of root.
// Sending never waits for a reader: a channel nobody listens on fails at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ipc {

// Larger datagrams are refused by senders and dropped by receivers.
inline constexpr size_t kMaxPacketBytes = 64 * 1024;

// The socket file of a channel variant (for tools and tests; the channel itself reaches it
// through the opened folder, so a long prefix does not matter).
std::filesystem::path ChannelSocketPath(std::string_view name, bool elevated);

class Channel {
 public:
  enum class Mode { kSender, kReceiver };

  Channel() = default;
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Sender: false when no process listens on that channel variant.
  // Receiver: false when the name is taken by another receiver.
  bool Connect(std::string_view name, bool elevated, Mode mode);
  void Disconnect();
  bool connected() const { return fd_ >= 0; }

  // Sends the bytes as one datagram without waiting for the reader (a full queue gets a
  // short grace period so that bursts are not lost).
  bool Send(std::string_view bytes);

  // One datagram from a trusted peer, or empty when the time-out expires, Wake() was
  // called, or the channel is not connected. Untrusted or oversized datagrams are dropped.
  std::string Receive(std::chrono::milliseconds timeout);

  // Makes a Receive() blocked in another thread return at once (and every later one,
  // until the channel is connected again).
  void Wake();

 private:
  int fd_ = -1;
  int wake_fd_ = -1;
  int dir_fd_ = -1;   // the receiver's folder, kept to remove its files
  int lock_fd_ = -1;  // the receiver's hold on its name
  std::string file_;
};

}  // namespace ipc
