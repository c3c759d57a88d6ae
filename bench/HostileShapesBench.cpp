// What reading a costly file takes, ours against libplist alone: peak memory (peak_rss_MiB, the
// reader's own growth in a process of its own) and time for each shape that made readers swell
// (sharing in binary files, tiny elements, attributes, unclosed elements, shuffled keys, a tree
// whose XML would pass the size cap), at the sizes they were met. Ours refuses each with its
// reason but the last, which it reads and whose save the writer refuses; the figures show what
// that costs. A row says "did not report" where the reading
// process died (libplist recurses once per unclosed element).
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <plist/plist.h>

#include "Foundation/PropertyListReader.h"
#include "Foundation/RegularFile.h"
#include "ScratchHome.h"
#include "WorkerProcess.h"
#include "peak_memory.h"

namespace {

std::string bigEndian(std::uint64_t v, int width) {
  std::string out;
  for (int i = width - 1; i >= 0; --i) {
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  return out;
}

// A binary property list of the given objects, with 4-byte references and offsets.
std::string bplist(const std::vector<std::string>& objects) {
  std::string out = "bplist00";
  std::vector<std::uint64_t> offsets;
  for (const auto& object : objects) {
    offsets.push_back(out.size());
    out += object;
  }
  const std::uint64_t table = out.size();
  for (auto offset : offsets) {
    out += bigEndian(offset, 4);
  }
  out += std::string(6, '\0') + "\x04\x04" + bigEndian(objects.size(), 8) + bigEndian(0, 8) +
         bigEndian(table, 8);
  return out;
}

std::string ref(std::uint64_t i) {
  return bigEndian(i, 4);
}

// {"v": object 2}, then the given objects from index 2 on.
std::string underV(std::vector<std::string> rest) {
  std::string dictionary(1, '\xD1');
  dictionary += ref(1) + ref(2);
  std::vector<std::string> objects{dictionary, "\x51v"};
  objects.insert(objects.end(), rest.begin(), rest.end());
  return bplist(objects);
}

std::string arrayOf(std::uint64_t count, std::uint64_t item) {
  std::string out = "\xAF\x12" + bigEndian(count, 4);
  for (std::uint64_t i = 0; i < count; ++i) {
    out += ref(item);
  }
  return out;
}

std::string xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">" + body + "</plist>\n";
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) {
    out.append(piece);
  }
  return out;
}

struct Shape {
  const char* name;
  std::function<std::string()> make;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"shared_string_73KB",
       [] {
         return underV({arrayOf(4000, 3), "\x5F\x12" + bigEndian(65536, 4) + std::string(65536, 'x')});
       }},
      {"shared_boolean_8MB",
       [] {
         return underV({arrayOf(2000000, 3), "\x09"});
       }},
      {"tiny_elements_42MB",
       [] { return xml("<dict><key>v</key><array>" + repeated("<true/>", 6000000) + "</array></dict>"); }},
      {"attributes_60MB", [] { return xml("<dict" + repeated(" a=\"\"", 12000000) + "/>"); }},
      {"unclosed_elements_56MB", [] { return xml("<dict><key>v</key>" + repeated("<array>", 8000000)); }},
      // 300,000 keys rather than the million once met: libplist takes over a minute for those.
      {"shuffled_keys_8MB",
       [] {
         std::vector<int> order(300000);
         for (int i = 0; i < 300000; ++i) {
           order[static_cast<std::size_t>(i)] = i;
         }
         std::shuffle(order.begin(), order.end(), std::mt19937(1));
         std::string body = "<dict>";
         for (int i : order) {
           body += "<key>k" + std::to_string(i) + "</key><true/>";
         }
         return xml(body + "</dict>");
       }},
      {"xml_past_the_cap_48MB_data",
       [] {
         return underV(
             {"\x4F\x12" + bigEndian((48u << 20) - 1024, 4) + std::string((48u << 20) - 1024, '\x5A')});
       }},
  };
  return all;
}

// The shape's file, made once.
const std::string& fileOf(std::size_t index) {
  static auto home = std::make_unique<ScratchHome>(ScratchHome::create().value());
  static std::map<std::size_t, std::string> paths;
  std::string& path = paths[index];
  if (path.empty()) {
    path = *home / (std::string(shapes()[index].name) + ".plist");
    std::ofstream(path, std::ios::binary) << shapes()[index].make();
  }
  return path;
}

// Runs `read` in a child of its own and reports its peak growth and time.
void measureInChild(benchmark::State& state, const std::function<void(const std::string&)>& read) {
  const std::string& path = fileOf(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto worker = WorkerProcess::start([&](MessageChannel& channel) {
      if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", clear);  // the peak starts again from what is resident now
        std::fclose(clear);
      }
      const long before = kt::test::peakResidentKib();
      const auto start = std::chrono::steady_clock::now();
      read(path);
      const auto elapsed = std::chrono::steady_clock::now() - start;
      channel.send(kt::test::peakResidentKib() - before);
      channel.send(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
      return 0;
    });
    if (!worker) {
      state.SkipWithError(worker.error().message.c_str());
      return;
    }
    auto growth = worker->channel().receive(std::chrono::minutes(2));
    auto nanoseconds = worker->channel().receive(std::chrono::seconds(5));
    if (!growth || !nanoseconds || worker->finish(std::chrono::seconds(5)) != 0) {
      state.SkipWithError("the reading process did not report");
      return;
    }
    state.SetIterationTime(static_cast<double>(*nanoseconds) / 1e9);
    state.counters["peak_rss_MiB"] = static_cast<double>(*growth) / 1024.0;
  }
  state.SetLabel(shapes()[static_cast<std::size_t>(state.range(0))].name);
}

void ReadHostileLibplist(benchmark::State& state) {
  measureInChild(state, [](const std::string& path) {
    auto file = kt::readRegularFile(path, SIZE_MAX);
    plist_t tree = nullptr;
    plist_from_memory(file->bytes.data(), static_cast<std::uint32_t>(file->bytes.size()), &tree);
    plist_free(tree);
  });
}

void ReadHostileOurs(benchmark::State& state) {
  measureInChild(state, [](const std::string& path) {
    auto read = PropertyListReader::readDictionaryFile(path);
    benchmark::DoNotOptimize(read);
  });
}

void eachShape(benchmark::internal::Benchmark* b) {
  b->DenseRange(0, static_cast<int>(shapes().size()) - 1)
      ->Iterations(1)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
}

// libplist first: the baseline of the ratio and rss_ratio columns (RatioReporter).
BENCHMARK(ReadHostileLibplist)->Name("ReadHostile/libplist")->Apply(eachShape);
BENCHMARK(ReadHostileOurs)->Name("ReadHostile/ours")->Apply(eachShape);

}  // namespace
