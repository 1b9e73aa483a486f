// The i-th mapping of a device with many, as a server would send it: one in ten switched
// off, one in seven a web mapping with a domain of its own, private targets throughout.
//
//   for (int i = 0; i < 1000; ++i) snapshot.mappings.push_back(sampleMapping(i));
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/records.h"

namespace mossgate::bench {

inline core::Mapping sampleMapping(int i) {
  core::Mapping m;
  char id[32];
  std::snprintf(id, sizeof id, "%024x", i);
  m.id = id;
  m.device = std::string(24, 'd');
  m.name = "service " + std::to_string(i);
  m.target = "192.168." + std::to_string(i / 250 % 256) + "." + std::to_string(i % 250 + 1);
  m.local = 1024 + i % 60000;
  m.remote = 20000 + i % 40000;
  m.source = "panel";
  m.enabled = i % 10 != 0;
  m.version = static_cast<std::uint64_t>(i);
  if (i % 7 == 0) {
    m.kind = "web";
    m.domain = "svc" + std::to_string(i) + ".example.com";
  }
  return m;
}

}  // namespace mossgate::bench
