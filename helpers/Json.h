#pragma once

// The one wire-JSON writer and reader of the client, generic over records described with
// BOOST_DESCRIBE_STRUCT. Usage:
//
//     struct Entry { std::optional<std::string> Name; std::int32_t Size = 0; };
//     BOOST_DESCRIBE_STRUCT(Entry, (), (Name, Size))
//
//     std::string text = Json::Write(entry);          // {"Name":null,"Size":0}
//     std::string file = Json::WriteIndented(entry);  // two spaces per level
//     Entry e = Json::Read<Entry>(text);              // throws JsonError
//
// Supported value types: bool; signed and unsigned integers; float and double; std::string;
// DateTime (ISO 8601 text); enumerations (as their integer); std::optional<T> (absent = null);
// std::vector<T> (array); std::map<std::string, T> (object); boost::json::value (as it is);
// and described records, nested to any depth.
//
// Writing: a record is an object with its public data members under their declared names, in
// declaration order, absent values as null; then its described public const member functions
// without arguments, as read-only computed members (their name, their return value). A record
// may keep the text of some members in a file: when it has a member function
// `const Base64FileText* MemberFromFile(std::string_view name) const`, a data member for which it
// gives a file is written as that file's Base64 (see JsonWriter), whatever its own value.
//
// Reading: a record must be a JSON object. Each data member is looked up by its name exactly,
// then ignoring ASCII case (the first such member of the object); object members that the
// record lacks are ignored, and a data member that is missing keeps its default value. JSON
// null is accepted only by std::optional; null or a value of the wrong JSON type for anything
// else raises JsonError, whose message names the place ("$.Id", "$.List[2]"). A record without
// a default constructor is read through the constructor taking its data members in declaration
// order (missing members pass their type's default). Computed members are not read.

#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "helpers/DateTime.h"
#include "helpers/JsonWriter.h"

namespace tessra {

class Json {
  public:
    // Compact text, as requests are sent. Throws JsonError (only for a NaN or infinite number).
    template <class T>
    static std::string Write(const T& value) {
        JsonWriter w(false);
        WriteValue(w, value);
        return w.Take();
    }

    // Compact text, handed to sink in pieces while it is written (see JsonWriter): the whole text
    // is never held.
    template <class T>
    static void Write(const T& value, JsonWriter::Sink sink) {
        JsonWriter w(false, std::move(sink));
        WriteValue(w, value);
        w.Finish();
    }

    // Like Write(value, sink), with the texts read from files handed to `files` unread.
    template <class T>
    static void Write(const T& value, JsonWriter::Sink sink, JsonWriter::FileSink files) {
        JsonWriter w(false, std::move(sink), std::move(files));
        WriteValue(w, value);
        w.Finish();
    }

    // Like Write(value, sink) for a record, with the data member called `name` written as
    // `replacement` instead of its own value.
    template <class T, class V>
    static void WriteReplacing(const T& record, std::string_view name, const V& replacement,
                               JsonWriter::Sink sink) {
        static_assert(kIsRecord<T>, "only a record's members can be replaced");
        JsonWriter w(false, std::move(sink));
        WriteRecord(w, record, [&](std::string_view member) {
            if (member != name) {
                return false;
            }
            WriteValue(w, replacement);
            return true;
        });
        w.Finish();
    }

    // Indented by two spaces per level, as the settings file is kept.
    template <class T>
    static std::string WriteIndented(const T& value) {
        JsonWriter w(true);
        WriteValue(w, value);
        return w.Take();
    }

    // Parses text and reads it as T. Throws JsonError for malformed text or a mismatch.
    template <class T>
    static T Read(std::string_view text) {
        return FromValue<T>(Parse(text));
    }

    // Reads a record (or an optional one) like Read, but a text member of the top-level object
    // that is `large` bytes or longer does not pass through the parsed document: it is copied
    // once, straight into the record. A reply that carries a file as text thus needs room for it
    // twice (the reply and the member), not four times.
    template <class T>
    static T ReadLarge(std::string_view text, std::size_t large = 64 * 1024) {
        PieceReader reader({}, large, text.size());
        reader.Write(text);
        return reader.Finish<T>();
    }

  private:
    struct LargeTexts;

  public:
    // Reads a record (or an optional one) from text that arrives in pieces (a reply as it is
    // received) as ReadLarge reads the whole text, without ever holding the text. A text member
    // of the top-level object that `divert` takes, by its name, is not kept at all: its
    // characters, escapes undone, go to the sink that divert returned, piece by piece as they are
    // parsed, and the record reads Diverted(n) in its place for the nth such member (from 0).
    class PieceReader {
      public:
        using Sink = std::function<void(std::string_view part)>;
        // An empty sink keeps the member.
        using Divert = std::function<Sink(std::string_view name)>;

        explicit PieceReader(Divert divert = {}, std::size_t large = 64 * 1024, std::size_t sizeHint = 0);
        ~PieceReader();
        PieceReader(const PieceReader&) = delete;
        PieceReader& operator=(const PieceReader&) = delete;

        // Parses the next piece. Raises JsonError for malformed text; what a sink raises passes
        // through, and the reader is then done.
        void Write(std::string_view piece);

        // After the last piece: the record. Raises JsonError for text that ended early and for
        // a mismatch, as Read does.
        template <class T>
        T Finish() {
            const boost::json::value v = End();
            if constexpr (IsOptional<T>::value) {
                if (v.is_null()) {
                    return std::nullopt;
                }
                return ReadRestoring<typename T::value_type>(v, Set());
            } else {
                return ReadRestoring<T>(v, Set());
            }
        }

        // What the record reads in place of the nth diverted member.
        std::string Diverted(std::size_t n) const;
        static std::string DivertedText(const std::string& marker, std::size_t n);

      private:
        struct Impl;
        boost::json::value End();
        LargeTexts& Set();
        std::unique_ptr<Impl> impl_;
    };

    // Reads an already parsed value as T. Throws JsonError.
    template <class T>
    static T FromValue(const boost::json::value& v) {
        return ReadValue<T>(v, nullptr);
    }

    // Parses standard JSON (no comments, no trailing commas). Throws JsonError.
    static boost::json::value Parse(std::string_view text);

    // The member called name: matched exactly first, then ignoring ASCII case (the first match
    // in the object's order). nullptr when there is none.
    static const boost::json::value* FindMember(const boost::json::object& object, std::string_view name);

    // A step of the place being read, for error messages; a list that runs back to the root.
    struct Path {
        const Path* parent;
        std::string_view name;  // a member name; a default (null) view for an array element
        std::size_t index;
    };
    [[noreturn]] static void Fail(const Path* at, std::string_view what);

  private:
    // The texts that ReadLarge set aside, each parsed as a marker that no reply can hold.
    struct LargeTexts {
        std::string marker;  // random; the index follows it
        std::vector<std::string> texts;
        // Puts the set-aside text back where the marker of one was read.
        void Restore(std::string& member);
    };

    template <class T>
    static T ReadRestoring(const boost::json::value& v, LargeTexts& set) {
        static_assert(kIsRecord<T>, "only a record's own text members are set aside");
        T out = FromValue<T>(v);
        boost::mp11::mp_for_each<DataMembers<T>>([&](auto d) {
            using M = MemberType<decltype(d)>;
            if constexpr (std::is_same_v<M, std::string>) {
                set.Restore(out.*d.pointer);
            } else if constexpr (std::is_same_v<M, std::optional<std::string>>) {
                if (out.*d.pointer) {
                    set.Restore(*(out.*d.pointer));
                }
            }
        });
        return out;
    }

    template <class T>
    struct IsOptional : std::false_type {};
    template <class T>
    struct IsOptional<std::optional<T>> : std::true_type {};
    template <class T>
    struct IsVector : std::false_type {};
    template <class T, class A>
    struct IsVector<std::vector<T, A>> : std::true_type {};
    template <class T>
    struct IsTextMap : std::false_type {};
    template <class T, class C, class A>
    struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};

    template <class P>
    struct MemberOf;
    template <class M, class C>
    struct MemberOf<M C::*> {
        using type = M;
    };
    template <class D>
    using MemberType = std::remove_cv_t<typename MemberOf<std::remove_cv_t<decltype(D::pointer)>>::type>;

    template <class T>
    static constexpr bool kIsRecord = boost::describe::has_describe_members<T>::value;
    template <class T>
    static constexpr bool kHasFileMembers = requires(const T& t, std::string_view name) {
        { t.MemberFromFile(name) } -> std::same_as<const Base64FileText*>;
    };

    template <class T>
    using DataMembers =
        boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited>;
    template <class T>
    using ComputedMembers =
        boost::describe::describe_members<T, boost::describe::mod_public | boost::describe::mod_inherited |
                                                 boost::describe::mod_function>;

    template <class T>
    static void WriteValue(JsonWriter& w, const T& value) {
        if constexpr (IsOptional<T>::value) {
            if (value) {
                WriteValue(w, *value);
            } else {
                w.Null();
            }
        } else if constexpr (std::is_same_v<T, bool>) {
            w.Bool(value);
        } else if constexpr (std::is_enum_v<T>) {
            WriteValue(w, static_cast<std::underlying_type_t<T>>(value));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            w.Int(value);
        } else if constexpr (std::is_integral_v<T>) {
            w.UInt(value);
        } else if constexpr (std::is_same_v<T, float>) {
            w.Float(value);
        } else if constexpr (std::is_floating_point_v<T>) {
            w.Double(static_cast<double>(value));
        } else if constexpr (std::is_same_v<T, std::string>) {
            w.String(value);
        } else if constexpr (std::is_same_v<T, DateTime>) {
            w.String(value.ToIsoString());
        } else if constexpr (std::is_same_v<T, boost::json::value>) {
            WriteDom(w, value);
        } else if constexpr (IsVector<T>::value) {
            static_assert(!std::is_same_v<typename T::value_type, std::uint8_t>,
                          "byte arrays have no JSON form here; no record carries one");
            w.BeginArray();
            for (const auto& e : value) {
                WriteValue(w, e);
            }
            w.EndArray();
        } else if constexpr (IsTextMap<T>::value) {
            w.BeginObject();
            for (const auto& [k, v] : value) {
                w.Name(k);
                WriteValue(w, v);
            }
            w.EndObject();
        } else {
            static_assert(kIsRecord<T>, "type has no JSON form: describe it with BOOST_DESCRIBE_STRUCT");
            WriteRecord(w, value, [](std::string_view) { return false; });
        }
    }

    // replaced(name) may write a data member's value itself, and then returns true.
    template <class T, class F>
    static void WriteRecord(JsonWriter& w, const T& value, F&& replaced) {
        w.BeginObject();
        boost::mp11::mp_for_each<DataMembers<T>>([&](auto d) {
            w.Name(d.name);
            if (replaced(std::string_view(d.name))) {
                return;
            }
            if constexpr (kHasFileMembers<T>) {
                if (const Base64FileText* file = value.MemberFromFile(d.name)) {
                    w.String(*file);
                    return;
                }
            }
            WriteValue(w, value.*d.pointer);
        });
        boost::mp11::mp_for_each<ComputedMembers<T>>([&](auto d) {
            w.Name(d.name);
            WriteValue(w, (value.*d.pointer)());
        });
        w.EndObject();
    }

    static void WriteDom(JsonWriter& w, const boost::json::value& v);

    static std::int64_t ReadInt(const boost::json::value& v, const Path* at, std::int64_t lo,
                                std::int64_t hi);
    static std::uint64_t ReadUInt(const boost::json::value& v, const Path* at, std::uint64_t hi);
    static double ReadNumber(const boost::json::value& v, const Path* at);
    static const boost::json::object& ReadObject(const boost::json::value& v, const Path* at);
    static const boost::json::array& ReadArray(const boost::json::value& v, const Path* at);
    static const boost::json::string& ReadString(const boost::json::value& v, const Path* at);
    static bool ReadBool(const boost::json::value& v, const Path* at);
    static DateTime ReadDateTime(const boost::json::value& v, const Path* at);
    static float ReadFloat(const boost::json::value& v, const Path* at);

    template <class T>
    static T ReadValue(const boost::json::value& v, const Path* at) {
        if constexpr (IsOptional<T>::value) {
            if (v.is_null()) {
                return std::nullopt;
            }
            return ReadValue<typename T::value_type>(v, at);
        } else if constexpr (std::is_same_v<T, boost::json::value>) {
            return v;
        } else if constexpr (std::is_same_v<T, bool>) {
            return ReadBool(v, at);
        } else if constexpr (std::is_enum_v<T>) {
            return static_cast<T>(ReadValue<std::underlying_type_t<T>>(v, at));
        } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
            return static_cast<T>(
                ReadInt(v, at, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
        } else if constexpr (std::is_integral_v<T>) {
            return static_cast<T>(ReadUInt(v, at, std::numeric_limits<T>::max()));
        } else if constexpr (std::is_same_v<T, float>) {
            return ReadFloat(v, at);
        } else if constexpr (std::is_floating_point_v<T>) {
            return static_cast<T>(ReadNumber(v, at));
        } else if constexpr (std::is_same_v<T, std::string>) {
            const auto& s = ReadString(v, at);
            return std::string(s.data(), s.size());
        } else if constexpr (std::is_same_v<T, DateTime>) {
            return ReadDateTime(v, at);
        } else if constexpr (IsVector<T>::value) {
            const auto& a = ReadArray(v, at);
            T out;
            out.reserve(a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                const Path here{at, {}, i};
                out.push_back(ReadValue<typename T::value_type>(a[i], &here));
            }
            return out;
        } else if constexpr (IsTextMap<T>::value) {
            const auto& o = ReadObject(v, at);
            T out;
            for (const auto& kv : o) {
                const std::string_view key(kv.key().data(), kv.key().size());
                const Path here{at, key, 0};
                out.insert_or_assign(std::string(key), ReadValue<typename T::mapped_type>(kv.value(), &here));
            }
            return out;
        } else {
            static_assert(kIsRecord<T>, "type has no JSON form: describe it with BOOST_DESCRIBE_STRUCT");
            return ReadRecord<T>(ReadObject(v, at), at);
        }
    }

    template <class M>
    static void ReadMember(const boost::json::object& o, std::string_view name, M& member, const Path* at) {
        if (const boost::json::value* v = FindMember(o, name)) {
            const Path here{at, name, 0};
            member = ReadValue<M>(*v, &here);
        }
    }

    template <class T>
    static T ReadRecord(const boost::json::object& o, const Path* at) {
        if constexpr (std::is_default_constructible_v<T>) {
            T out{};
            boost::mp11::mp_for_each<DataMembers<T>>(
                [&](auto d) { ReadMember(o, d.name, out.*d.pointer, at); });
            return out;
        } else {
            using Ds = DataMembers<T>;
            using Args = boost::mp11::mp_rename<boost::mp11::mp_transform<MemberType, Ds>, std::tuple>;
            Args args{};
            boost::mp11::mp_for_each<boost::mp11::mp_iota<boost::mp11::mp_size<Ds>>>([&](auto i) {
                using D = boost::mp11::mp_at<Ds, decltype(i)>;
                ReadMember(o, D::name, std::get<decltype(i)::value>(args), at);
            });
            return std::make_from_tuple<T>(std::move(args));
        }
    }
};

}  // namespace tessra
