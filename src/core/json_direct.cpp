#include "core/json_direct.h"

#include <boost/json/array.hpp>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/string.hpp>

namespace mossgate::core::json::detail {

namespace {

// Takes the parser's events and puts each value where the records want it. A value that
// does not fit stops the parser as a syntax error does: the caller treats both alike.
class DirectHandler {
 public:
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  explicit DirectHandler(Slot root) : next_(root) {}

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }

  bool on_object_begin(boost::json::error_code& ec) { return begin(&ValueOps::object, false, ec); }
  bool on_object_end(std::size_t, boost::json::error_code&) {
    frames_.pop_back();
    return true;
  }
  bool on_array_begin(boost::json::error_code& ec) { return begin(&ValueOps::array, true, ec); }
  bool on_array_end(std::size_t, boost::json::error_code&) {
    frames_.pop_back();
    return true;
  }

  bool on_key_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    return collect(part);
  }
  bool on_key(boost::json::string_view last, std::size_t, boost::json::error_code& ec) {
    std::string_view name = whole(last);
    Frame& frame = frames_.back();
    int field = -1;
    bool taken = frame.ops->member(frame.target, name, next_, field);
    text_.clear();
    if (!taken) return giveUp(ec);
    if (field >= 0) {
      // A field given twice: the full reading knows which value counts.
      if (field >= 64 || (frame.fieldsSeen >> field & 1) != 0) return giveUp(ec);
      frame.fieldsSeen |= std::uint64_t{1} << field;
    }
    return true;
  }

  bool on_string_part(boost::json::string_view part, std::size_t, boost::json::error_code&) {
    return collect(part);
  }
  bool on_string(boost::json::string_view last, std::size_t, boost::json::error_code& ec) {
    std::string_view text = whole(last);
    Slot slot = take();
    bool fits = !slot.ops || (slot.ops->string && slot.ops->string(slot.target, text));
    text_.clear();
    return fits || giveUp(ec);
  }

  bool on_number_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_int64(std::int64_t value, boost::json::string_view, boost::json::error_code& ec) {
    Slot slot = take();
    return !slot.ops || (slot.ops->int64 && slot.ops->int64(slot.target, value)) || giveUp(ec);
  }
  bool on_uint64(std::uint64_t value, boost::json::string_view, boost::json::error_code& ec) {
    Slot slot = take();
    return !slot.ops || (slot.ops->uint64 && slot.ops->uint64(slot.target, value)) || giveUp(ec);
  }
  // No field takes a fraction or a number beyond 64 bits.
  bool on_double(double, boost::json::string_view, boost::json::error_code& ec) {
    return !take().ops || giveUp(ec);
  }
  bool on_bool(bool value, boost::json::error_code& ec) {
    Slot slot = take();
    return !slot.ops || (slot.ops->boolean && slot.ops->boolean(slot.target, value)) || giveUp(ec);
  }
  bool on_null(boost::json::error_code& ec) {
    Slot slot = take();
    return !slot.ops || slot.ops->null(slot.target) || giveUp(ec);
  }

  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

 private:
  static bool skipMember(void*, std::string_view, Slot& slot, int& field) {
    slot = Slot{};
    field = -1;
    return true;
  }
  static Slot skipElement(void*) { return Slot{}; }
  // The members and elements of a value that no field takes.
  static constexpr ContainerOps kSkipped{&skipMember, &skipElement};

  // An object or array begins: its slot's type opens it, or it is skipped whole.
  bool begin(bool (*ValueOps::*open)(void*, Frame&), bool array, boost::json::error_code& ec) {
    Slot slot = take();
    Frame frame{&kSkipped, nullptr};
    if (slot.ops) {
      auto opener = slot.ops->*open;
      if (!opener || !opener(slot.target, frame)) return giveUp(ec);
    }
    frame.array = array;
    frames_.push_back(frame);
    return true;
  }

  // Where the value that begins now goes: the next element in an array, else the slot
  // its member name (or the start of the document) chose.
  Slot take() {
    if (!frames_.empty() && frames_.back().array) {
      Frame& frame = frames_.back();
      return frame.ops->element(frame.target);
    }
    return next_;
  }

  // A long or escaped text or name comes in pieces; the last one comes with its end.
  bool collect(boost::json::string_view part) {
    text_.append(part.data(), part.size());
    return true;
  }
  std::string_view whole(boost::json::string_view last) {
    if (text_.empty()) return std::string_view(last.data(), last.size());
    text_.append(last.data(), last.size());
    return text_;
  }

  static bool giveUp(boost::json::error_code& ec) {
    ec = boost::json::error::exception;  // any error: it only stops the parser
    return false;
  }

  Slot next_;
  std::vector<Frame> frames_;
  std::string text_;
};

}  // namespace

bool readDirect(std::string_view text, Slot root) {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;  // as the full reading, so both stop at the same texts
  options.allow_invalid_utf8 = true;
  boost::json::basic_parser<DirectHandler> parser(options, root);
  boost::json::error_code ec;
  parser.write_some(true, text.data(), text.size(), ec);
  // A number at the very end is only known to be complete once the input ends.
  if (!ec && !parser.done()) parser.write_some(false, nullptr, 0, ec);
  return !ec && parser.done();
}

}  // namespace mossgate::core::json::detail
