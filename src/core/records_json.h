// The JSON form of every record in core/records.h: member names, their order, the members
// left out when empty and the inline records. Included by core/json.h; use that header.
//
//   #include "core/json.h"
//   std::string row = json::encode(given<View>());   // {"id":..,"device":..,...,"status":..}
#pragma once

#include <tuple>

#include "core/json_fields.h"
#include "core/records.h"

namespace mossgate::core::json {

// Ties each JSON name to a member through a pointer to member, so renaming the C++ member leaves
// the JSON as it is. These names also stand in device.json, so changing one affects files already
// stored.
template <>
struct Fields<Credentials> {
  static constexpr auto list = std::tuple{
      field("id", &Credentials::id),
      field("token", &Credentials::token),
  };
};

// The ports are called local_port and remote_port in JSON, unlike their C++ members. View inlines
// this list, so a field added here appears in its rows too and must not share a name with one of
// View's own fields.
template <>
struct Fields<Mapping> {
  static constexpr auto list = std::tuple{
      field("id", &Mapping::id),
      field("device", &Mapping::device),
      field("name", &Mapping::name),
      field("target", &Mapping::target),
      field("local_port", &Mapping::local),
      field("remote_port", &Mapping::remote),
      field("source", &Mapping::source),
      field("enabled", &Mapping::enabled),
      field("version", &Mapping::version),
      field("kind", &Mapping::kind, kOmitEmpty),
      field("domain", &Mapping::domain, kOmitEmpty),
  };
};

template <>
struct Fields<Snapshot> {
  static constexpr auto list = std::tuple{
      field("revision", &Snapshot::revision), field("alias", &Snapshot::alias),
      field("host", &Snapshot::host),         field("port", &Snapshot::port),
      field("frp_token", &Snapshot::token),   field("frp_ca", &Snapshot::ca),
      field("mappings", &Snapshot::mappings),
  };
};

// Only message may be missing from the JSON; id and status are written even when empty.
template <>
struct Fields<MappingResult> {
  static constexpr auto list = std::tuple{
      field("id", &MappingResult::id),
      field("status", &MappingResult::status),
      field("message", &MappingResult::message, kOmitEmpty),
  };
};

// results has no kOmitEmpty, so a report with nothing to tell still carries the member.
template <>
struct Fields<Report> {
  static constexpr auto list = std::tuple{
      field("revision", &Report::revision),
      field("results", &Report::results),
  };
};

// Both times are written whatever their value; it is View that leaves out the whole object when
// there is no certificate.
template <>
struct Fields<CertificateInfo> {
  static constexpr auto list = std::tuple{
      field("issuer", &CertificateInfo::issuer),
      field("not_before", &CertificateInfo::notBefore),
      field("not_after", &CertificateInfo::notAfter),
  };
};

template <>
struct Fields<View> {
  // The mapping's members come first and at the same level as status, so a row has no "mapping"
  // member. The mapping's own kOmitEmpty marks are set in its list, not here.
  static constexpr auto list = std::tuple{
      inlined(&View::mapping),
      field("status", &View::status),
      field("message", &View::message, kOmitEmpty),
      field("upload", &View::upload),
      field("download", &View::download),
      field("connections", &View::connections),
      field("certificate", &View::certificate, kOmitEmpty),
  };
};

// Serves two shapes: TrafficBucket inlines these two members, while TrafficSummary keeps them in
// an object of their own under "today".
template <>
struct Fields<TrafficBytes> {
  static constexpr auto list = std::tuple{
      field("upload", &TrafficBytes::upload),
      field("download", &TrafficBytes::download),
  };
};

template <>
struct Fields<TrafficBucket> {
  // Gives a flat object, {"at":..,"observed":..,"upload":..,"download":..}, without a "bytes"
  // member.
  static constexpr auto list = std::tuple{
      field("at", &TrafficBucket::at),
      field("observed", &TrafficBucket::observed),
      inlined(&TrafficBucket::bytes),
  };
};

template <>
struct Fields<TrafficSummary> {
  static constexpr auto list = std::tuple{
      field("today", &TrafficSummary::today),
      field("buckets", &TrafficSummary::buckets),
      field("sampled_at", &TrafficSummary::sampled),
  };
};

// Approval, approver, operator key, both fingerprints and command are left out when empty, so
// whoever reads this JSON must take their absence as an empty text. The other members, both times
// included, are written throughout.
template <>
struct Fields<SSHAccess> {
  static constexpr auto list = std::tuple{
      field("id", &SSHAccess::id),
      field("device", &SSHAccess::device),
      field("device_name", &SSHAccess::deviceName),
      field("username", &SSHAccess::username),
      field("requested_by", &SSHAccess::requestedBy),
      field("approval", &SSHAccess::approval, kOmitEmpty),
      field("approved_by", &SSHAccess::approvedBy, kOmitEmpty),
      field("source", &SSHAccess::source),
      field("state", &SSHAccess::state),
      field("login_before", &SSHAccess::loginBefore),
      field("ends_at", &SSHAccess::endsAt),
      field("operator_key", &SSHAccess::operatorKey, kOmitEmpty),
      field("target_fingerprint", &SSHAccess::targetFingerprint, kOmitEmpty),
      field("jump_fingerprint", &SSHAccess::jumpFingerprint, kOmitEmpty),
      field("command", &SSHAccess::command, kOmitEmpty),
  };
};

// The server names these two members with capitals; reading matches any letter case.
template <>
struct Fields<ApproveReply> {
  // Each member is an object of its own, with the form given by Fields<SSHAccess> and
  // Fields<Snapshot>.
  static constexpr auto list = std::tuple{
      field("Access", &ApproveReply::access),
      field("Tunnel", &ApproveReply::tunnel),
  };
};

// Only "error" is mapped; other members of such a document have no place in ErrorBody.
template <>
struct Fields<ErrorBody> {
  static constexpr auto list = std::tuple{
      field("error", &ErrorBody::error),
  };
};

}  // namespace mossgate::core::json
