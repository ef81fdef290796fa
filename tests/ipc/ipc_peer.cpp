// A second process of the platform for IPC tests. Modes:
//   listen TYPE                      receive on TYPE's channel, print "PACKET <json>" in order
//   respond TYPE QUERY_ID ANSWER [DELAY_MS]  IPC endpoint of TYPE answering one query id and
//                                    printing "MSG <msg_id> <data>" for messages
//   send TO MSG_ID DATA              one packet from this process
//   raw TO_NAME BYTES|--size N       raw datagram on a channel
//   query TARGET QUERY_ID DATA TIMEOUT_MS   prints "ANSWER <json>" or "NONE"
// Options anywhere: --elevated 0|1 (channel variant, default: own elevation),
//                   --uid N (drop to this user first), --type N (own client type),
//                   --cred-uid N (raw: send with these credentials; root only).
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ipc/ipc.h"

namespace {

std::mutex g_out;
void PrintLine(const std::string& line) {
  std::lock_guard lock(g_out);
  std::cout << line << std::endl;
}

bool SendRaw(const std::string& name, bool elevated, const std::string& bytes, int cred_uid) {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  std::string path = ipc::ChannelSocketPath(name, elevated).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int size = static_cast<int>(bytes.size()) + 4096;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_name = &addr;
  msg.msg_namelen = sizeof(addr);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
  if (cred_uid >= 0) {
    // Root may claim any credentials: a datagram that says it comes from another user.
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_CREDENTIALS;
    c->cmsg_len = CMSG_LEN(sizeof(ucred));
    ucred cred{getpid(), static_cast<uid_t>(cred_uid), static_cast<gid_t>(cred_uid)};
    std::memcpy(CMSG_DATA(c), &cred, sizeof(cred));
  }
  ssize_t n = sendmsg(fd, &msg, 0);
  close(fd);
  return n == static_cast<ssize_t>(bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  int elevated = -1;
  int uid = -1;
  int own_type = 0;
  int size = -1;
  int cred_uid = -1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--elevated" && i + 1 < argc) {
      elevated = std::stoi(argv[++i]);
    } else if (a == "--uid" && i + 1 < argc) {
      uid = std::stoi(argv[++i]);
    } else if (a == "--type" && i + 1 < argc) {
      own_type = std::stoi(argv[++i]);
    } else if (a == "--cred-uid" && i + 1 < argc) {
      cred_uid = std::stoi(argv[++i]);
    } else if (a == "--size" && i + 1 < argc) {
      size = std::stoi(argv[++i]);
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) return 2;
  if (uid >= 0) {
    if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 || setuid(static_cast<uid_t>(uid)) != 0) {
      return 3;
    }
  }
  bool flag = elevated < 0 ? ipc::IsProcessElevated() : elevated != 0;
  const std::string& mode = args[0];
  using nlohmann::json;

  if (mode == "listen" && args.size() >= 2) {
    int type = std::stoi(args[1]);
    ipc::Channel channel;
    if (!channel.Connect(ipc::ClientTypeName(type), flag, ipc::Channel::Mode::kReceiver)) return 4;
    PrintLine("READY");
    for (;;) {
      std::string buffer = channel.Receive(std::chrono::milliseconds(2000));
      if (buffer.empty()) continue;
      auto packet = ipc::ParsePacket(buffer);
      if (!packet) {
        PrintLine("MALFORMED");
        continue;
      }
      if (ipc::FilterReason(*packet, type, getpid())) continue;
      PrintLine("PACKET " + json(*packet).dump());
    }
  }
  if (mode == "respond" && args.size() >= 4) {
    int type = std::stoi(args[1]);
    int query_id = std::stoi(args[2]);
    json answer = json::parse(args[3]);
    int delay = args.size() >= 5 ? std::stoi(args[4]) : 0;
    for (int id : {1, 2, 10003, 50001, 50002, 80001}) {
      ipc::RegisterMsgHandler(id, [](ipc::IpcPacketPtr p) {
        PrintLine("MSG " + std::to_string(p->msg_id) + " " + p->data.dump());
        return true;
      });
    }
    ipc::RegisterQueryHandler(query_id, [answer, delay](const json& data) {
      PrintLine("QUERY " + data.dump());
      if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      return answer;
    });
    ipc::IpcContext::Instance().Init(type);
    if (!ipc::IpcContext::Instance().WaitListening(std::chrono::seconds(10))) return 4;
    PrintLine("READY");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (mode == "send" && args.size() >= 4) {
    ipc::IpcContext::Instance();
    auto packet = ipc::MakePacket(std::stoi(args[1]), std::stoi(args[2]), json::parse(args[3]));
    packet.from = own_type;
    return ipc::SendPacket(packet, flag) ? 0 : 1;
  }
  if (mode == "raw" && args.size() >= 2) {
    std::string bytes = size >= 0 ? std::string(static_cast<size_t>(size), 'x') : (args.size() >= 3 ? args[2] : "");
    return SendRaw(args[1], flag, bytes, cred_uid) ? 0 : 1;
  }
  if (mode == "query" && args.size() >= 5) {
    auto future = ipc::IpcQuerier::Query(std::stoi(args[1]), static_cast<ipc::QueryId>(std::stoi(args[2])),
                                         json::parse(args[3]), std::stoi(args[4]), flag);
    auto answer = future.get();
    PrintLine(answer ? "ANSWER " + answer->dump() : "NONE");
    return 0;
  }
  return 2;
}
