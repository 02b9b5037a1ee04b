#include "server/dispatch/channels.hpp"

#include <chrono>
#include <cmath>

#include "ov/codec/engine.hpp"
#include "ov/server/server_records.hpp"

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
  records::ChannelSummary rec{it->first, type_name(c.group), now_secs(), c.created_at, c.creator,
                              c.messages.size(), {c.members.begin(), c.members.end()}, std::nullopt, topic};
  if (embedding) {
    auto& e = rec.summary_embedding.emplace();
    for (float f : *embedding) e.push_back(std::isfinite(f) ? std::optional<double>(f) : std::nullopt);
  }
  Json summary = ov::codec::json_of(rec);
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
      return Response::ok(id, ov::codec::json_of(records::ChannelCreated{p->channel_id}));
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
      std::vector<records::ChannelMessageRow> rows;
      for (std::size_t i = msgs.size() - n; i < msgs.size(); ++i)
        rows.push_back({msgs[i].payload, msgs[i].sender, msgs[i].timestamp});
      return Response::ok(id, ov::codec::to_json(ov::codec::list_type_of<records::ChannelMessageRow>(), &rows));
    }
    case Method::kListChannels: {
      std::vector<records::ChannelRow> rows;
      for (const auto& [cid, c] : open_) rows.push_back({cid, c.members.size(), type_name(c.group)});
      return Response::ok(id, ov::codec::to_json(ov::codec::list_type_of<records::ChannelRow>(), &rows));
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
