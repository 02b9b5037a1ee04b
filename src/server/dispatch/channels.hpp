// Agent channels: named, in-memory conversations with a creator, a member
// set and an ordered list of text messages. Every call is atomic with
// respect to every other (thread-safe, one mutex); nothing is persisted.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ov/method/method.hpp"
#include "server/transport/frame.hpp"

namespace ov::server::dispatch {

class ChannelStore {
 public:
  // The reply to one of the eight channel operations (with the request id).
  transport::Response handle(const ov::method::Method& m, std::uint64_t id);

 private:
  struct Message {
    std::string sender, payload;
    std::uint64_t timestamp = 0;
  };
  struct Channel {
    bool group = true;
    std::string creator;
    std::set<std::string> members;
    std::vector<Message> messages;
    std::uint64_t created_at = 0;
  };
  transport::Json close_locked(std::map<std::string, Channel>::iterator it,
                               const std::optional<std::vector<float>>& embedding,
                               const std::optional<std::string>& topic);
  std::mutex mu_;
  std::map<std::string, Channel> open_;     // under mu_
  std::vector<transport::Json> closed_;     // under mu_
};

}  // namespace ov::server::dispatch
