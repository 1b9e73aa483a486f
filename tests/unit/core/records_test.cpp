// The JSON form of the management records: member names, order, omitted members,
// inline records, and what the agent refuses to read.
#include "core/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.h"

namespace mossgate::core {
namespace {

Time at(std::string_view text) { return *Time::parse(text); }

Mapping sampleMapping() {
  Mapping m;
  m.id = "65f0c0ffee0000000000abcd";
  m.device = "dev";
  m.name = "";
  m.target = "192.168.1.20";
  m.local = 3389;
  m.remote = 40001;
  m.source = "";
  m.enabled = true;
  m.version = 7;
  return m;
}

TEST(RecordsJsonTest, ViewHasTheMappingMembersInlineAndOmitsEmptyOnes) {
  View v;
  v.mapping = sampleMapping();
  v.status = "running";
  v.upload = 10;
  v.download = 20;
  v.connections = 2;
  EXPECT_EQ(json::encode(v),
            R"({"id":"65f0c0ffee0000000000abcd","device":"dev","name":"","target":"192.168.1.20",)"
            R"("local_port":3389,"remote_port":40001,"source":"","enabled":true,"version":7,)"
            R"("status":"running","upload":10,"download":20,"connections":2})");

  v.mapping.kind = "web";
  v.mapping.domain = "a.example";
  v.message = "ok";
  v.certificate = CertificateInfo{"CA", at("2026-01-01T00:00:00Z"), at("2026-04-01T00:00:00Z")};
  EXPECT_EQ(json::encode(v),
            R"({"id":"65f0c0ffee0000000000abcd","device":"dev","name":"","target":"192.168.1.20",)"
            R"("local_port":3389,"remote_port":40001,"source":"","enabled":true,"version":7,)"
            R"("kind":"web","domain":"a.example","status":"running","message":"ok",)"
            R"("upload":10,"download":20,"connections":2,"certificate":{"issuer":"CA",)"
            R"("not_before":"2026-01-01T00:00:00Z","not_after":"2026-04-01T00:00:00Z"}})");
}

TEST(RecordsJsonTest, ViewListReadsBackWithAndWithoutCertificate) {
  std::vector<View> rows;
  ASSERT_TRUE(json::decode(R"([{"id":"a","status":"offline","certificate":null},)"
                           R"({"id":"b","Kind":"web","certificate":{"issuer":"X"}}])",
                           rows)
                  .ok());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].mapping.id, "a");
  EXPECT_EQ(rows[0].status, "offline");
  EXPECT_FALSE(rows[0].certificate.has_value());
  EXPECT_EQ(rows[1].mapping.kind, "web");
  ASSERT_TRUE(rows[1].certificate.has_value());
  EXPECT_EQ(rows[1].certificate->issuer, "X");
  // Missing "not_before" is the zero time and is written back as year 1.
  EXPECT_EQ(json::encode(*rows[1].certificate), R"({"issuer":"X","not_before":"0001-01-01T00:00:00Z",)"
                                                R"("not_after":"0001-01-01T00:00:00Z"})");
}

TEST(RecordsJsonTest, TrafficRecords) {
  TrafficBucket bucket{at("2026-03-01T08:00:00+08:00"), true, TrafficBytes{1, 2}};
  EXPECT_EQ(json::encode(bucket),
            R"({"at":"2026-03-01T08:00:00+08:00","observed":true,"upload":1,"download":2})");

  TrafficSummary summary;
  summary.today = TrafficBytes{5, 6};
  summary.sampled = at("2026-03-01T08:30:00.123Z");
  EXPECT_EQ(json::encode(summary), R"({"today":{"upload":5,"download":6},"buckets":[],)"
                                   R"("sampled_at":"2026-03-01T08:30:00.123Z"})");

  summary.buckets = {bucket, TrafficBucket{}};
  TrafficSummary back;
  ASSERT_TRUE(json::decode(json::encode(summary), back).ok());
  EXPECT_EQ(back, summary);
}

TEST(RecordsJsonTest, SnapshotNamesAndReport) {
  Snapshot s;
  s.revision = 3;
  s.alias = "office";
  s.host = "frp.example";
  s.port = 7000;
  s.token = "t";
  s.ca = "-----BEGIN CERTIFICATE-----\n";
  s.mappings = {sampleMapping()};
  EXPECT_EQ(json::encode(s),
            R"({"revision":3,"alias":"office","host":"frp.example","port":7000,"frp_token":"t",)"
            R"("frp_ca":"-----BEGIN CERTIFICATE-----\n",)"
            R"("mappings":[{"id":"65f0c0ffee0000000000abcd",)"
            R"("device":"dev","name":"","target":"192.168.1.20","local_port":3389,)"
            R"("remote_port":40001,"source":"","enabled":true,"version":7}]})");
  Snapshot back;
  ASSERT_TRUE(json::decode(json::encode(s), back).ok());
  EXPECT_EQ(back, s);

  Report report{3, {}};
  EXPECT_EQ(json::encode(report), R"({"revision":3,"results":[]})");
  report.results = {MappingResult{"a", "running", ""}, MappingResult{"b", "error", "refused"}};
  EXPECT_EQ(json::encode(report), R"({"revision":3,"results":[{"id":"a","status":"running"},)"
                                  R"({"id":"b","status":"error","message":"refused"}]})");
}

TEST(RecordsJsonTest, SnapshotRevisionMatchesAnyLetterCase) {
  for (const char* text : {R"({"revision":5})", R"({"Revision":5})", R"({"REVISION":5})"}) {
    Snapshot s;
    ASSERT_TRUE(json::decode(text, s).ok()) << text;
    EXPECT_EQ(s.revision, 5u) << text;
  }
}

TEST(RecordsJsonTest, SnapshotWithBadNumbersIsNotAcceptedAtAll) {
  const std::vector<std::string> texts = {
      R"({"alias":"x","revision":-1})",
      R"({"alias":"x","port":"7000"})",
      R"({"alias":"x","mappings":[{"local_port":1.5}]})",
      R"({"alias":"x","mappings":[{"version":-2}]})",
      R"({"alias":"x","mappings":{}})",
  };
  for (const auto& text : texts) {
    Snapshot s;
    s.revision = 9;
    EXPECT_FALSE(json::decode(text, s).ok()) << text;
    EXPECT_EQ(s.revision, 9u) << text;
    EXPECT_EQ(s.alias, "") << text;
  }
}

TEST(RecordsJsonTest, SSHAccessOmitsEmptyOptionalMembers) {
  SSHAccess a;
  a.id = "0123456789abcdef01234567";
  a.state = "approved";
  a.endsAt = at("2026-03-01T09:00:00Z");
  EXPECT_EQ(json::encode(a),
            R"({"id":"0123456789abcdef01234567","device":"","device_name":"","username":"",)"
            R"("requested_by":"","source":"","state":"approved",)"
            R"("login_before":"0001-01-01T00:00:00Z","ends_at":"2026-03-01T09:00:00Z"})");

  a.approval = "device";
  a.approvedBy = "admin";
  a.operatorKey = "ssh-ed25519 AAAA op";
  a.targetFingerprint = "SHA256:t";
  a.jumpFingerprint = "SHA256:j";
  a.command = "ssh -J x";
  EXPECT_EQ(json::encode(a),
            R"({"id":"0123456789abcdef01234567","device":"","device_name":"","username":"",)"
            R"("requested_by":"","approval":"device","approved_by":"admin","source":"",)"
            R"("state":"approved","login_before":"0001-01-01T00:00:00Z",)"
            R"("ends_at":"2026-03-01T09:00:00Z","operator_key":"ssh-ed25519 AAAA op",)"
            R"("target_fingerprint":"SHA256:t","jump_fingerprint":"SHA256:j",)"
            R"("command":"ssh -J x"})");
  SSHAccess back;
  ASSERT_TRUE(json::decode(json::encode(a), back).ok());
  EXPECT_EQ(back, a);
}

TEST(RecordsJsonTest, ApproveReplyUsesCapitalisedMembers) {
  ApproveReply reply;
  reply.access.id = "r";
  reply.tunnel.revision = 1;
  std::string text = json::encode(reply);
  EXPECT_EQ(text.rfind(R"({"Access":{"id":"r",)", 0), 0u) << text;
  EXPECT_NE(text.find(R"(,"Tunnel":{"revision":1,)"), std::string::npos) << text;

  ApproveReply read;
  ASSERT_TRUE(json::decode(R"({"access":{"ID":"x"},"tunnel":{"port":7000}})", read).ok());
  EXPECT_EQ(read.access.id, "x");
  EXPECT_EQ(read.tunnel.port, 7000);
}

TEST(RecordsJsonTest, CredentialsIndentedForDeviceFile) {
  Credentials creds{"65f0c0ffee0000000000abcd", "secret"};
  EXPECT_EQ(json::encodeIndented(creds),
            "{\n  \"id\": \"65f0c0ffee0000000000abcd\",\n  \"token\": \"secret\"\n}");
  Credentials back;
  ASSERT_TRUE(json::decode(json::encodeIndented(creds), back).ok());
  EXPECT_EQ(back, creds);
}

TEST(RecordsJsonTest, ErrorBodyMatchesAnyLetterCase) {
  for (const char* text : {R"({"error":"设备不存在"})", R"({"Error":"设备不存在"})",
                           R"({"ERROR":"设备不存在","code":3})"}) {
    ErrorBody body;
    ASSERT_TRUE(json::decode(text, body).ok()) << text;
    EXPECT_EQ(body.error, "设备不存在") << text;
  }
}

}  // namespace
}  // namespace mossgate::core
