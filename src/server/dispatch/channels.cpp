#include "server/dispatch/channels.hpp"

#include <chrono>
#include <cmath>

namespace ov::server::dispatch {

using ov::method::Method;
using transport::Json;
using transport::Response;

namespace {

std::uint64_t now_secs() {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return s < 0 ? 0 : std::uint64_t(s);
}

std::string not_found(const std::string& id) { return "Channel '" + id + "' not found"; }
const char* type_name(bool group) { return group ? "Group" : "PeerToPeer"; }

}  // namespace

Json ChannelStore::close_locked(std::map<std::string, Channel>::iterator it,
                                const std::optional<std::vector<float>>& embedding,
                                const std::optional<std::string>& topic) {
  const Channel& c = it->second;
  Json::Object o;
  o["channel_id"] = Json::string(it->first);
  o["channel_type"] = Json::string(type_name(c.group));
  o["closed_at"] = Json::uint(now_secs());
  o["created_at"] = Json::uint(c.created_at);
  o["creator"] = Json::string(c.creator);
  o["message_count"] = Json::uint(c.messages.size());
  Json::Array parts;
  for (const auto& m : c.members) parts.push_back(Json::string(m));
  o["participants"] = Json::array(std::move(parts));
  if (embedding) {
    Json::Array e;
    for (float f : *embedding) e.push_back(std::isfinite(f) ? Json::number(double(f)) : Json::null());
    o["summary_embedding"] = Json::array(std::move(e));
  } else {
    o["summary_embedding"] = Json::null();
  }
  o["topic_metadata"] = topic ? Json::string(*topic) : Json::null();
  Json summary = Json::object(std::move(o));
  open_.erase(it);
  closed_.push_back(summary);
  return summary;
}

Response ChannelStore::handle(const Method& m, std::uint64_t id) {
  std::lock_guard g(mu_);
  switch (m.index()) {
    case Method::kCreateChannel: {
      const auto* p = m.if_CreateChannel();
      if (open_.count(p->channel_id)) return Response::fail(id, "Channel '" + p->channel_id + "' already exists");
      std::set<std::string> members(p->initial_members.begin(), p->initial_members.end());
      members.insert(p->creator);
      const bool group = p->channel_type == ov::method::ChannelType::Group;
      if (!group && members.size() != 2) return Response::fail(id, "PeerToPeer channels require exactly 2 members");
      open_[p->channel_id] = Channel{group, p->creator, std::move(members), {}, now_secs()};
      Json::Object o;
      o["channel"] = Json::string(p->channel_id);
      return Response::ok(id, Json::object(std::move(o)));
    }
    case Method::kJoinChannel: {
      const auto* p = m.if_JoinChannel();
      auto it = open_.find(p->channel_id);
      if (it == open_.end()) return Response::fail(id, not_found(p->channel_id));
      if (!it->second.group) return Response::fail(id, "Cannot join a PeerToPeer channel after creation");
      it->second.members.insert(p->agent_id);
      return Response::ok(id, std::string("joined"));
    }
    case Method::kLeaveChannel: {
      const auto* p = m.if_LeaveChannel();
      auto it = open_.find(p->channel_id);
      if (it == open_.end()) return Response::fail(id, not_found(p->channel_id));
      it->second.members.erase(p->agent_id);
      if (!it->second.members.empty()) return Response::ok(id, Json::string("left"));
      return Response::ok(id, close_locked(it, std::nullopt, std::nullopt));
    }
    case Method::kCloseChannel: {
      const auto* p = m.if_CloseChannel();
      auto it = open_.find(p->channel_id);
      if (it == open_.end()) return Response::fail(id, not_found(p->channel_id));
      return Response::ok(id, close_locked(it, p->summary_embedding, p->topic_metadata));
    }
    case Method::kSendMessage: {
      const auto* p = m.if_SendMessage();
      auto it = open_.find(p->channel_id);
      if (it == open_.end()) return Response::fail(id, not_found(p->channel_id));
      if (!it->second.members.count(p->sender))
        return Response::fail(id, "Agent '" + p->sender + "' is not a member of channel '" + p->channel_id + "'");
      it->second.messages.push_back(Message{p->sender, p->payload, now_secs()});
      return Response::ok(id, std::string("sent"));
    }
    case Method::kGetChannelMessages: {
      const auto* p = m.if_GetChannelMessages();
      auto it = open_.find(p->channel_id);
      if (it == open_.end()) return Response::fail(id, not_found(p->channel_id));
      const auto& msgs = it->second.messages;
      std::size_t n = p->limit ? std::min<std::uint64_t>(*p->limit, msgs.size()) : msgs.size();
      Json::Array out;
      for (std::size_t i = msgs.size() - n; i < msgs.size(); ++i) {
        Json::Object o;
        o["payload"] = Json::string(msgs[i].payload);
        o["sender"] = Json::string(msgs[i].sender);
        o["timestamp"] = Json::uint(msgs[i].timestamp);
        out.push_back(Json::object(std::move(o)));
      }
      return Response::ok(id, Json::array(std::move(out)));
    }
    case Method::kListChannels: {
      Json::Array out;
      for (const auto& [cid, c] : open_) {
        Json::Object o;
        o["id"] = Json::string(cid);
        o["members"] = Json::uint(c.members.size());
        o["type"] = Json::string(type_name(c.group));
        out.push_back(Json::object(std::move(o)));
      }
      return Response::ok(id, Json::array(std::move(out)));
    }
    case Method::kGetChannelMembers: {
      const auto* p = m.if_GetChannelMembers();
      auto it = open_.find(p->channel_id);
      if (it == open_.end()) return Response::fail(id, not_found(p->channel_id));
      Json::Array out;
      for (const auto& a : it->second.members) out.push_back(Json::string(a));
      return Response::ok(id, Json::array(std::move(out)));
    }
    default:
      return Response::fail(id, "channel dispatch routing error");
  }
}

}  // namespace ov::server::dispatch
