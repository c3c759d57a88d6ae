// Reading and writing property lists through our reader and writer (guards and conversion to
// PlistValue included) against libplist alone on the same bytes, for documents of 10 to
// 100,000 keys. The per_key counter shows whether the cost per key stays flat as documents grow.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include "Foundation/PropertyListReader.h"
#include "Foundation/PropertyListWriter.h"

namespace {

struct FreePlist {
  void operator()(plist_t node) const { plist_free(node); }
};
using OwnedPlist = std::unique_ptr<void, FreePlist>;

// A preferences-like document: booleans, integers, strings and small dictionaries in turn.
PlistDictionary makeDocument(int keys) {
  PlistDictionary document;
  for (int i = 0; i < keys; ++i) {
    std::string key = "key" + std::to_string(i);
    switch (i % 4) {
      case 0: document.emplace(key, PlistValue(i % 8 == 0)); break;
      case 1: document.emplace(key, PlistValue(std::int64_t{i} * 7919 - 500000)); break;
      case 2: document.emplace(key, PlistValue("value number " + std::to_string(i))); break;
      default:
        document.emplace(key, PlistValue(PlistDictionary{{"name", PlistValue("item " + std::to_string(i))},
                                                         {"count", PlistValue(i)},
                                                         {"enabled", PlistValue(i % 3 == 0)}}));
    }
  }
  return document;
}

// One document in every form the benchmarks need, made once per size.
struct Document {
  PlistValue value;
  std::string xml;     // as our writer writes it
  OwnedPlist tree;     // libplist's reading of xml
  std::string binary;  // libplist's binary encoding of tree
};

const Document& documentOf(int keys) {
  static std::map<int, std::unique_ptr<Document>> documents;
  auto& slot = documents[keys];
  if (!slot) {
    slot = std::make_unique<Document>();
    slot->value = PlistValue(makeDocument(keys));
    slot->xml = PropertyListWriter::toXml(slot->value).value();
    plist_t tree = nullptr;
    plist_from_memory(slot->xml.data(), static_cast<std::uint32_t>(slot->xml.size()), &tree);
    slot->tree.reset(tree);
    char* binary = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(tree, &binary, &length);
    slot->binary.assign(binary, length);
    std::free(binary);  // plist_to_bin's buffer is the caller's to free
  }
  return *slot;
}

void countKeys(benchmark::State& state) {
  state.counters["per_key"] = benchmark::Counter(static_cast<double>(state.range(0)),
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

void readWithLibplist(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    plist_t tree = nullptr;
    plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &tree);
    if (!tree) {
      state.SkipWithError("libplist cannot read the document");
      break;
    }
    OwnedPlist owned(tree);
    benchmark::DoNotOptimize(owned.get());
  }
  countKeys(state);
}

void readWithOurs(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto value = PropertyListReader::parse(std::span<const char>(bytes.data(), bytes.size()));
    if (!value) {
      state.SkipWithError(value.error().message.c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  countKeys(state);
}

void ReadXmlLibplist(benchmark::State& state) {
  readWithLibplist(state, documentOf(static_cast<int>(state.range(0))).xml);
}
void ReadXmlOurs(benchmark::State& state) {
  readWithOurs(state, documentOf(static_cast<int>(state.range(0))).xml);
}
void ReadBinaryLibplist(benchmark::State& state) {
  readWithLibplist(state, documentOf(static_cast<int>(state.range(0))).binary);
}
void ReadBinaryOurs(benchmark::State& state) {
  readWithOurs(state, documentOf(static_cast<int>(state.range(0))).binary);
}

void WriteXmlLibplist(benchmark::State& state) {
  plist_t tree = documentOf(static_cast<int>(state.range(0))).tree.get();
  for (auto _ : state) {
    char* xml = nullptr;
    std::uint32_t length = 0;
    plist_to_xml(tree, &xml, &length);
    benchmark::DoNotOptimize(xml);
    std::free(xml);  // plist_to_xml's buffer is the caller's to free
  }
  countKeys(state);
}

void WriteXmlOurs(benchmark::State& state) {
  const PlistValue& value = documentOf(static_cast<int>(state.range(0))).value;
  for (auto _ : state) {
    auto xml = PropertyListWriter::toXml(value);
    benchmark::DoNotOptimize(xml);
  }
  countKeys(state);
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond);
}

// libplist first in each pair: it is the baseline of the ratio counter (RatioReporter).
BENCHMARK(ReadXmlLibplist)->Name("ReadXml/libplist")->Apply(sizes);
BENCHMARK(ReadXmlOurs)->Name("ReadXml/ours")->Apply(sizes);
BENCHMARK(ReadBinaryLibplist)->Name("ReadBinary/libplist")->Apply(sizes);
BENCHMARK(ReadBinaryOurs)->Name("ReadBinary/ours")->Apply(sizes);
BENCHMARK(WriteXmlLibplist)->Name("WriteXml/libplist")->Apply(sizes);
BENCHMARK(WriteXmlOurs)->Name("WriteXml/ours")->Apply(sizes);

// The same document with its keys in a shuffled order, as a writer that does not sort them leaves
// it: each key then costs the reader a lookup instead of going in at an end of the dictionary.
const std::string& shuffledXmlOf(int keys) {
  static std::map<int, std::string> documents;
  std::string& xml = documents[keys];
  if (xml.empty()) {
    std::vector<const PlistDictionary::value_type*> order;
    for (const auto& entry : *documentOf(keys).value.get<PlistDictionary>()) {
      order.push_back(&entry);
    }
    std::shuffle(order.begin(), order.end(), std::mt19937(static_cast<unsigned>(keys)));
    // Each entry as our writer writes it, cut out of a document of its own.
    constexpr std::string_view kOpen = "<dict>\n";
    constexpr std::string_view kClose = "</dict>\n</plist>\n";
    std::string body;
    for (const auto* entry : order) {
      std::string one = PropertyListWriter::toXml(PlistDictionary{*entry}).value();
      std::size_t begin = one.find(kOpen) + kOpen.size();
      body.append(one, begin, one.size() - kClose.size() - begin);
      if (xml.empty()) {
        xml = one.substr(0, begin);
      }
    }
    xml += body;
    xml += kClose;
  }
  return xml;
}

void ReadXmlShuffledLibplist(benchmark::State& state) {
  readWithLibplist(state, shuffledXmlOf(static_cast<int>(state.range(0))));
}
void ReadXmlShuffledOurs(benchmark::State& state) {
  readWithOurs(state, shuffledXmlOf(static_cast<int>(state.range(0))));
}

BENCHMARK(ReadXmlShuffledLibplist)->Name("ReadXmlShuffled/libplist")->Apply(sizes);
BENCHMARK(ReadXmlShuffledOurs)->Name("ReadXmlShuffled/ours")->Apply(sizes);

}  // namespace
