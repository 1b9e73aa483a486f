// Reading a JSON text straight into a record, without a parsed document in between: the
// quick way of json::decode for an ordinary text. It gives up on anything else, a syntax
// or type error or a field given twice, and json::decode then reads the text the full
// way (json_reader.h), which alone decides errors and the rules for repeated names.
// Include core/json.h rather than this file.
//
//   #include "core/records_json.h"
//   Snapshot s;
//   bool read = readDirect(R"({"revision":3})", slotOf(s));   // false: s is partly filled, start afresh
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_fields.h"
#include "core/json_kinds.h"
#include "core/json_reader.h"
#include "core/json_utf8.h"
#include "core/time.h"

namespace mossgate::core::json::detail {

struct ContainerOps;

// An object or array being read, and which fields of a record it has filled so far.
struct Frame {
  const ContainerOps* ops = nullptr;
  void* target = nullptr;
  std::uint64_t fieldsSeen = 0;
  bool array = false;  // values come as elements, not after member names
};

// How values of one C++ type take the JSON values read into them. A null function: that
// JSON type does not fit, and the direct reading gives up.
struct ValueOps {
  bool (*null)(void* target);
  bool (*boolean)(void* target, bool value);
  bool (*int64)(void* target, std::int64_t value);
  bool (*uint64)(void* target, std::uint64_t value);
  bool (*string)(void* target, std::string_view text);
  bool (*object)(void* target, Frame& frame);
  bool (*array)(void* target, Frame& frame);
};

// Where the next JSON value goes; no ops: it is skipped (a member without a field).
struct Slot {
  void* target = nullptr;
  const ValueOps* ops = nullptr;
};

// The members of an object or the elements of an array. `field` is the index of the
// record field a member fills, or -1; false gives up (a name repeated in a map).
struct ContainerOps {
  bool (*member)(void* target, std::string_view name, Slot& slot, int& field);
  Slot (*element)(void* target);
};

// Reads the first JSON value of `text` into `root`; false when it gave up.
bool readDirect(std::string_view text, Slot root);

template <typename T>
const ValueOps& valueOps();

template <typename T>
Slot slotOf(T& value) {
  return Slot{&value, &valueOps<T>()};
}

namespace direct {

template <typename T>
T& as(void* target) {
  return *static_cast<T*>(target);
}

inline bool leave(void*) { return true; }

// ---- leaves, as readLeaf reads them ----

inline bool setText(void* target, std::string_view text) {
  as<std::string>(target) = replaceInvalidUtf8(text);
  return true;
}

inline bool setFlag(void* target, bool value) {
  as<bool>(target) = value;
  return true;
}

inline bool setSigned(void* target, std::int64_t value) {
  as<std::int64_t>(target) = value;
  return true;
}

inline bool setSignedFromUnsigned(void* target, std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  as<std::int64_t>(target) = static_cast<std::int64_t>(value);
  return true;
}

inline bool setUnsignedFromSigned(void* target, std::int64_t value) {
  if (value < 0) return false;
  as<std::uint64_t>(target) = static_cast<std::uint64_t>(value);
  return true;
}

inline bool setUnsigned(void* target, std::uint64_t value) {
  as<std::uint64_t>(target) = value;
  return true;
}

inline bool setTime(void* target, std::string_view text) {
  Result<Time> parsed = Time::parse(text);
  if (!parsed.ok()) return false;
  as<Time>(target) = *parsed;
  return true;
}

// ---- optional: null empties it, any other value makes it exist first ----

template <typename T>
T& made(void* target) {
  auto& value = as<std::optional<T>>(target);
  if (!value) value.emplace();
  return *value;
}

template <typename T>
struct OptionalOps {
  static bool null(void* target) {
    as<std::optional<T>>(target).reset();
    return true;
  }
  static bool boolean(void* target, bool v) {
    auto f = valueOps<T>().boolean;
    return f && f(&made<T>(target), v);
  }
  static bool int64(void* target, std::int64_t v) {
    auto f = valueOps<T>().int64;
    return f && f(&made<T>(target), v);
  }
  static bool uint64(void* target, std::uint64_t v) {
    auto f = valueOps<T>().uint64;
    return f && f(&made<T>(target), v);
  }
  static bool string(void* target, std::string_view v) {
    auto f = valueOps<T>().string;
    return f && f(&made<T>(target), v);
  }
  static bool object(void* target, Frame& frame) {
    auto f = valueOps<T>().object;
    return f && f(&made<T>(target), frame);
  }
  static bool array(void* target, Frame& frame) {
    auto f = valueOps<T>().array;
    return f && f(&made<T>(target), frame);
  }
};

// ---- lists: null empties one; elements are added as they come ----

template <typename V>
struct ListOps {
  static bool null(void* target) {
    as<V>(target).clear();
    return true;
  }
  static Slot element(void* target) { return slotOf(as<V>(target).emplace_back()); }
  static bool member(void*, std::string_view, Slot&, int&) { return false; }
  static constexpr ContainerOps kContainer{&member, &element};
  static bool array(void* target, Frame& frame) {
    frame = Frame{&kContainer, target};
    return true;
  }
};

// ---- objects: members come by name, never as elements ----

template <typename Members>
struct ObjectOps {
  static Slot element(void*) { return Slot{}; }
  static constexpr ContainerOps kContainer{&Members::member, &element};
  static bool object(void* target, Frame& frame) {
    frame = Frame{&kContainer, target};
    return true;
  }
};

// Objects keyed by text: a name met twice is left to the full reading.
template <typename M>
struct MapMembers {
  static bool member(void* target, std::string_view name, Slot& slot, int& field) {
    auto& map = as<M>(target);
    auto [item, added] = map.try_emplace(replaceInvalidUtf8(name));
    if (!added) return false;
    slot = slotOf(item->second);
    field = -1;
    return true;
  }
};

// ---- records: the field table flattened, inline records in their place ----

template <typename R>
struct FieldEntry {
  std::string_view name;
  Slot (*slot)(R& record);
};

// The entries of record R, reached from the outer record Outer through `project`.
template <typename Outer, typename R, R& (*project)(Outer&)>
struct Entries {
  template <std::size_t I>
  static constexpr auto kField = std::get<I>(Fields<R>::list);

  template <std::size_t I>
  static Slot fieldSlot(Outer& outer) {
    return slotOf(project(outer).*(kField<I>.member));
  }

  template <std::size_t I>
  static auto& inner(Outer& outer) {
    return project(outer).*(kField<I>.member);
  }

  template <std::size_t I, typename M, bool kOmitWhenEmpty>
  static void add(std::vector<FieldEntry<Outer>>& out, const Field<R, M, kOmitWhenEmpty>& field) {
    out.push_back({field.name, &fieldSlot<I>});
  }

  template <std::size_t I, typename M>
  static void add(std::vector<FieldEntry<Outer>>& out, const Inline<R, M>&) {
    Entries<Outer, M, &inner<I>>::all(out);
  }

  static void all(std::vector<FieldEntry<Outer>>& out) {
    constexpr std::size_t count = std::tuple_size_v<std::remove_const_t<decltype(Fields<R>::list)>>;
    [&]<std::size_t... I>(std::index_sequence<I...>) { (add<I>(out, kField<I>), ...); }
    (std::make_index_sequence<count>{});
  }
};

template <typename R>
R& itself(R& record) {
  return record;
}

template <typename R>
struct RecordMembers {
  static const std::vector<FieldEntry<R>>& entries() {
    static const std::vector<FieldEntry<R>> list = [] {
      std::vector<FieldEntry<R>> out;
      Entries<R, R, &itself<R>>::all(out);
      return out;
    }();
    return list;
  }

  // The first field named exactly so, else the first whose name differs only in case,
  // as readRecord chooses.
  static bool member(void* target, std::string_view name, Slot& slot, int& field) {
    const auto& list = entries();
    field = -1;
    for (bool exact : {true, false}) {
      for (std::size_t i = 0; i < list.size() && field < 0; ++i) {
        if (namesMatch(list[i].name, name, exact)) field = static_cast<int>(i);
      }
    }
    slot = field < 0 ? Slot{} : list[static_cast<std::size_t>(field)].slot(as<R>(target));
    return true;
  }
};

}  // namespace direct

template <typename T>
const ValueOps& valueOps() {
  using namespace direct;
  if constexpr (std::is_same_v<T, std::string>) {
    static constexpr ValueOps ops{&leave, nullptr, nullptr, nullptr, &setText, nullptr, nullptr};
    return ops;
  } else if constexpr (std::is_same_v<T, bool>) {
    static constexpr ValueOps ops{&leave, &setFlag, nullptr, nullptr, nullptr, nullptr, nullptr};
    return ops;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    static constexpr ValueOps ops{&leave,  nullptr, &setSigned, &setSignedFromUnsigned,
                                  nullptr, nullptr, nullptr};
    return ops;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    static constexpr ValueOps ops{&leave,  nullptr, &setUnsignedFromSigned, &setUnsigned, nullptr,
                                  nullptr, nullptr};
    return ops;
  } else if constexpr (std::is_same_v<T, Time>) {
    static constexpr ValueOps ops{&leave, nullptr, nullptr, nullptr, &setTime, nullptr, nullptr};
    return ops;
  } else if constexpr (IsOptional<T>::value) {
    using O = OptionalOps<typename T::value_type>;
    static constexpr ValueOps ops{&O::null,   &O::boolean, &O::int64, &O::uint64,
                                  &O::string, &O::object,  &O::array};
    return ops;
  } else if constexpr (IsVector<T>::value) {
    static constexpr ValueOps ops{&ListOps<T>::null, nullptr, nullptr,           nullptr,
                                  nullptr,           nullptr, &ListOps<T>::array};
    return ops;
  } else if constexpr (IsTextMap<T>::value) {
    static constexpr ValueOps ops{
        &leave, nullptr, nullptr, nullptr, nullptr, &ObjectOps<MapMembers<T>>::object, nullptr};
    return ops;
  } else if constexpr (Record<T>) {
    static constexpr ValueOps ops{
        &leave, nullptr, nullptr, nullptr, nullptr, &ObjectOps<RecordMembers<T>>::object, nullptr};
    return ops;
  } else {
    static_assert(kUnsupported<T>, "no JSON form for this type");
  }
}

}  // namespace mossgate::core::json::detail
