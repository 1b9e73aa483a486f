#include "client/http/response_head.h"

namespace mossgate::client {

void writeResponseHead(const Response& res, std::string_view date, std::string& out) {
  out.clear();
  unsigned version = res.version();
  unsigned code = res.result_int();
  char start[13] = {'H',
                    'T',
                    'T',
                    'P',
                    '/',
                    static_cast<char>('0' + version / 10 % 10),
                    '.',
                    static_cast<char>('0' + version % 10),
                    ' ',
                    static_cast<char>('0' + code / 100 % 10),
                    static_cast<char>('0' + code / 10 % 10),
                    static_cast<char>('0' + code % 10),
                    ' '};
  out.append(start, sizeof start);
  out.append(res.reason());  // the standard phrase unless the message set its own
  out.append("\r\n");
  for (const auto& field : res) {
    if (field.name() == http::field::date) continue;
    out.append(field.name_string());
    out.append(": ");
    out.append(field.value());
    out.append("\r\n");
  }
  out.append("Date: ");
  out.append(date);
  out.append("\r\n\r\n");
}

}  // namespace mossgate::client
