// Start-up replay of a graph's write-ahead log: every whole record is
// decoded and its write applied again with the logged values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ov/method/method.hpp"
#include "ov/util/result.hpp"

namespace ov::core {
class DoxalGraph;
}

namespace ov::persist {

// Decodes one record's payload: one request in its named (or array) form;
// bytes after the first MessagePack value are ignored.
ov::Result<ov::method::Method> decode_wal_payload(std::string_view payload);

// A transaction's records travel as one log record, so that a torn tail
// drops all of them or none: the tag (a byte no MessagePack value starts
// with, hence no single request's payload), the first 8 bytes of the
// SHA-256 of the rest, then the requests, each as a log record of its own
// (4-byte little-endian length, payload).
inline constexpr char kWalGroupTag = '\xc1';
inline constexpr std::size_t kWalGroupSumBytes = 8;

// What a live write read that replay could not read again, carried in its
// record after the request as a MessagePack map (older records carry
// nothing; readers that know no such map skip it): the graph's change
// counter a mining run wrote into its claims.
struct LoggedInputs {
  std::optional<std::uint64_t> input_snapshot_version;
};
std::string encode_logged_inputs(const LoggedInputs& inputs);
// The inputs after the request in `payload`; none when absent or unreadable.
LoggedInputs decode_logged_inputs(std::string_view payload);

struct LoggedRequest {
  ov::method::Method method;
  LoggedInputs inputs;
};

// Decodes one record's payload: a single request, or every request of a
// group (an error when the group is cut, altered or holds an undecodable
// request).
ov::Result<std::vector<LoggedRequest>> decode_wal_record(std::string_view payload);

// True for the requests that replay applies again (the writes whose effect
// lives in the graph).
bool is_logged_write(const ov::method::Method& m);

// Applies one logged request; what it returns is dropped. Requests whose
// replay is not built in this server answer an error naming them, which
// replay_logged_request discards.
ov::Status apply_logged_request(ov::core::DoxalGraph& g, const ov::method::Method& m,
                                const LoggedInputs& inputs = {});

// Logged mining writes (writeback set) are recomputed by the mining
// handlers, which live above this library: the server installs them at
// start-up, before any log is replayed. Without them such records answer
// not available. An empty function removes them.
using MiningReplay =
    std::function<ov::Status(ov::core::DoxalGraph&, const ov::method::Method&, const LoggedInputs&)>;
void install_mining_replay(MiningReplay replay);
void replay_logged_request(ov::core::DoxalGraph& g, const ov::method::Method& m, const LoggedInputs& inputs = {});

// Replays the records of a log image in order, stopping at the first torn
// or undecodable one; marks the graph changed once when any was replayed.
// Returns the number of requests handed over, each of a group counted.
std::uint64_t replay_wal_bytes(ov::core::DoxalGraph& g, std::string_view data);
// The same for a file; an unreadable file gives 0.
std::uint64_t replay_wal_file(ov::core::DoxalGraph& g, const std::filesystem::path& path);

}  // namespace ov::persist
