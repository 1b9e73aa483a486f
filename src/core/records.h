// The records exchanged with the management server and kept in device.json.
// Their JSON form (member names, order, omitted members, inline records) is declared
// once per record in records_json.h and read and written by core/json.h.
//
//   Credentials creds{.id = std::string(24, 'a'), .token = std::string(64, 'b')};
//   Snapshot snapshot;
//   for (const Mapping& m : snapshot.mappings) use(m.id);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/time.h"

namespace mossgate::core {

// The device's identity: the answer to enroll and the content of device.json.
struct Credentials {
  std::string id;     // usable only with exactly 24 bytes
  std::string token;  // bearer secret; usable only with exactly 64 bytes
  bool operator==(const Credentials&) const = default;
};

struct Mapping {
  std::string id;
  std::string device;
  std::string name;
  std::string target;
  std::int64_t local = 0;
  std::int64_t remote = 0;
  std::string source;
  bool enabled = false;
  std::uint64_t version = 0;
  std::string kind;    // omitted when empty
  std::string domain;  // omitted when empty
  bool operator==(const Mapping&) const = default;
};

// The device's configuration; revision 0 stands for "no configuration".
struct Snapshot {
  std::uint64_t revision = 0;
  std::string alias;
  std::string host;
  std::int64_t port = 0;
  std::string token;  // JSON "frp_token"
  std::string ca;     // JSON "frp_ca"
  std::vector<Mapping> mappings;
  bool operator==(const Snapshot&) const = default;
};

// One mapping's status as the agent sees it (JSON object of a report's "results").
struct MappingResult {
  std::string id;
  std::string status;
  std::string message;  // omitted when empty
  bool operator==(const MappingResult&) const = default;
};

struct Report {
  std::uint64_t revision = 0;
  std::vector<MappingResult> results;  // always written as a list
  bool operator==(const Report&) const = default;
};

struct CertificateInfo {
  std::string issuer;
  Time notBefore;
  Time notAfter;
  bool operator==(const CertificateInfo&) const = default;
};

// One row of the server's answer to a report; the mapping's members stand inline.
struct View {
  Mapping mapping;  // inline
  std::string status;
  std::string message;  // omitted when empty
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  std::int64_t connections = 0;
  std::optional<CertificateInfo> certificate;  // omitted when absent
  bool operator==(const View&) const = default;
};

struct TrafficBytes {
  std::uint64_t upload = 0;
  std::uint64_t download = 0;
  bool operator==(const TrafficBytes&) const = default;
};

struct TrafficBucket {
  Time at;
  bool observed = false;
  TrafficBytes bytes;  // inline: "upload", "download"
  bool operator==(const TrafficBucket&) const = default;
};

struct TrafficSummary {
  TrafficBytes today;
  std::vector<TrafficBucket> buckets;
  Time sampled;  // JSON "sampled_at"
  bool operator==(const TrafficSummary&) const = default;
};

// One SSH maintenance request and its grant.
struct SSHAccess {
  std::string id;
  std::string device;
  std::string deviceName;
  std::string username;
  std::string requestedBy;
  std::string approval;    // omitted when empty
  std::string approvedBy;  // omitted when empty
  std::string source;
  std::string state;
  Time loginBefore;
  Time endsAt;
  std::string operatorKey;        // omitted when empty
  std::string targetFingerprint;  // omitted when empty
  std::string jumpFingerprint;    // omitted when empty
  std::string command;            // omitted when empty
  bool operator==(const SSHAccess&) const = default;
};

// The answer to approving a maintenance request: members "Access" and "Tunnel".
struct ApproveReply {
  SSHAccess access;
  Snapshot tunnel;
  bool operator==(const ApproveReply&) const = default;
};

// The error document of an answer with status 400 or more.
struct ErrorBody {
  std::string error;
};

}  // namespace mossgate::core
