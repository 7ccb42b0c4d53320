// Mutation run of both tools: databases from the generator, damaged at
// random in their labels and blocks, are converted by orderflip to the
// other byte order and back, and encrypted and decrypted (or decrypted and
// encrypted) by blockseal. Every run must end with status 0, or with status
// 1 after a message; a crash, a hang or a sanitizer report is a failure.
//
//   mutation_run [--count N] [--jobs J] [--seed S] [--keep DIR]
//
// Prints the number of runs of each tool by outcome; exits 1 when any run
// failed (the mutated files of failing runs are kept in DIR when given).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "dbgen.h"
#include "keyfile_builder.h"
#include "temp_files.h"

namespace {

const char kUser[] = "admin";
const char kPassword[] = "mutation pass";
const char kKeyId[] = "MUT-KEY";

enum Outcome { kClean, kRefused, kFailed, kOutcomes };
const char* const kOutcomeNames[] = {"clean (status 0)", "refused with a message (status 1)",
                                     "crash, hang, sanitizer report or silent failure"};

struct Counts {
  uint64_t runs[2][kOutcomes] = {};  // [0] orderflip, [1] blockseal
  uint64_t mutants = 0;
};

struct Seed {
  std::vector<uint8_t> bytes;
  bool encrypted;
};

std::vector<uint8_t> ReadAll(const std::string& path) {
  const std::string s = zan_test::ReadFile(path);
  return std::vector<uint8_t>(s.begin(), s.end());
}

// A few small generated databases of both orders, blocks of 4 and 8 KB,
// plain and encrypted.
std::vector<Seed> MakeSeeds(const zan_test::TempDir& dir, const std::vector<uint8_t>& key) {
  std::vector<Seed> seeds;
  for (uint32_t i = 0; i < 12; ++i) {
    dbgen::Options o;
    o.size_index = 1 + i % 2;
    o.blocks = 32 + 3 * i;
    o.seed = 100 + i;
    o.wide_dir_name = i % 5 == 4;
    if (i % 2 == 1) {
      o.key = key;
      o.key_id = kKeyId;
    }
    dbgen::Database db(o);
    const std::string path = dir / ("seed" + std::to_string(i));
    dbgen::RenderOptions ro;
    ro.order = i % 4 < 2 ? dbgen::ByteOrder::kLittle : dbgen::ByteOrder::kBig;
    std::string error;
    if (!db.WriteFile(path, ro, &error)) {
      std::fprintf(stderr, "seed %u: %s\n", i, error.c_str());
      std::exit(2);
    }
    seeds.push_back({ReadAll(path), !o.key.empty()});
  }
  return seeds;
}

// Damages 1 to 8 places: a flipped bit, a random byte, or a 32-bit field set
// to an extreme value; half of them in the label, the rest in block headers
// and anywhere in the file.
void Mutate(std::vector<uint8_t>* f, std::mt19937_64& rng) {
  static const uint32_t kExtremes[] = {0, 1, 0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u, 0x10000u, 4069};
  const int count = 1 + static_cast<int>(rng() % 8);
  for (int m = 0; m < count; ++m) {
    size_t at;
    switch (rng() % 4) {
      case 0:
      case 1:  // the label's fields and strings
        at = 1024 + rng() % (2048 - 1024 + 64);
        break;
      case 2: {  // a block header or the first nodes
        const size_t block = 4096 * (1 + rng() % (f->size() / 4096 - 1));
        at = block + rng() % 96;
        break;
      }
      default:
        at = rng() % f->size();
    }
    if (at + 4 > f->size()) at = f->size() - 4;
    switch (rng() % 3) {
      case 0:
        (*f)[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        (*f)[at] = static_cast<uint8_t>(rng());
        break;
      default: {
        const uint32_t v = kExtremes[rng() % (sizeof kExtremes / sizeof kExtremes[0])];
        std::memcpy(&(*f)[at], &v, 4);
      }
    }
  }
}

// Runs `argv` with `input` on standard input; classifies the end.
Outcome Run(const std::vector<std::string>& argv, const std::string& input,
            const std::string& out_path, std::string* report) {
  const std::string in_path = out_path + ".in";
  zan_test::WriteFile(in_path, input);
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(in_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(out, 2);
    alarm(60);  // a hang ends as SIGALRM
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string text = zan_test::ReadFile(out_path);
  const bool sanitizer = text.find("Sanitizer") != std::string::npos ||
                         text.find("runtime error:") != std::string::npos;
  *report = text;
  if (sanitizer || !WIFEXITED(status)) return kFailed;
  if (WEXITSTATUS(status) == 0) return kClean;
  // Status 1 must come with something said beyond the banner.
  if (WEXITSTATUS(status) == 1 && !text.empty()) return kRefused;
  return kFailed;
}

struct Tools {
  std::string orderflip, blockseal, keyfile;
};

// One mutant through both tools and back. Returns false when a run failed.
bool Exercise(const Tools& t, const std::string& file, bool encrypted, const std::string& scratch,
              Counts* counts, std::string* failure) {
  const std::string answers = t.keyfile + "\n" + kUser + "\n" + kPassword + "\n";
  const std::vector<std::vector<std::string>> runs[2] = {
      {{t.orderflip, file}, {t.orderflip, file}},
      {{t.blockseal, "-dbfile", file, encrypted ? "-inkeyfile" : "-outkeyfile", t.keyfile,
        encrypted ? "-inuser" : "-outuser", kUser, encrypted ? "-inpass" : "-outpass", kPassword},
       {t.blockseal, "-dbfile", file, encrypted ? "-outkeyfile" : "-inkeyfile", t.keyfile,
        encrypted ? "-outuser" : "-inuser", kUser, encrypted ? "-outpass" : "-inpass", kPassword}},
  };
  bool ok = true;
  for (int tool = 0; tool < 2; ++tool) {
    for (const auto& argv : runs[tool]) {
      std::string report;
      const Outcome o = Run(argv, tool == 0 ? answers + answers : "", scratch + "/out", &report);
      ++counts->runs[tool][o];
      if (o == kFailed) {
        ok = false;
        *failure = report;
      }
    }
  }
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t count = 10000, base_seed = 1;
  int jobs = 2;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--count")
      count = std::strtoull(argv[i + 1], nullptr, 10);
    else if (opt == "--jobs")
      jobs = std::atoi(argv[i + 1]);
    else if (opt == "--seed")
      base_seed = std::strtoull(argv[i + 1], nullptr, 10);
    else if (opt == "--keep")
      keep = argv[i + 1];
  }
  if (jobs < 1) jobs = 1;

  zan_test::TempDir dir;
  std::vector<uint8_t> key(32);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(0x51 + 11 * i);
  Tools tools{ORDERFLIP_BINARY, BLOCKSEAL_BINARY, dir / "keyfile"};
  const zan_test::KeyfileKey k{kKeyId, key, "mutation key"};
  if (!zan_test::WriteKeyfile(tools.keyfile, zan_test::KeyfileV1(k, {{kUser, kPassword, 2, 16}}))) {
    std::fprintf(stderr, "cannot write the keyfile\n");
    return 2;
  }
  const std::vector<Seed> seeds = MakeSeeds(dir, key);

  // Each worker takes every jobs-th mutant and sends its counts back.
  std::vector<int> pipes;
  for (int w = 0; w < jobs; ++w) {
    int p[2];
    if (pipe(p) != 0) return 2;
    if (fork() == 0) {
      close(p[0]);
      Counts c;
      const std::string scratch = dir / ("w" + std::to_string(w));
      mkdir(scratch.c_str(), 0700);
      for (uint64_t i = static_cast<uint64_t>(w); i < count; i += static_cast<uint64_t>(jobs)) {
        std::mt19937_64 rng(base_seed * 1000003 + i);
        const Seed& s = seeds[rng() % seeds.size()];
        std::vector<uint8_t> bytes = s.bytes;
        Mutate(&bytes, rng);
        const std::string file = scratch + "/QUARN.DAT";
        zan_test::WriteFile(file, std::string(bytes.begin(), bytes.end()));
        std::string failure;
        if (!Exercise(tools, file, s.encrypted, scratch, &c, &failure)) {
          std::fprintf(stderr, "mutant %llu failed:\n%s\n", static_cast<unsigned long long>(i),
                       failure.c_str());
          if (!keep.empty()) {
            zan_test::WriteFile(keep + "/mutant" + std::to_string(i),
                                std::string(bytes.begin(), bytes.end()));
          }
        }
        unlink((scratch + "/quarn.lck").c_str());
        if (++c.mutants % 100 == 0) {
          // Running totals of this worker: mutants, then per tool clean,
          // refused, failed.
          std::fprintf(stderr,
                       "worker %d: %llu mutants; orderflip %llu/%llu/%llu; "
                       "blockseal %llu/%llu/%llu\n",
                       w, static_cast<unsigned long long>(c.mutants),
                       static_cast<unsigned long long>(c.runs[0][kClean]),
                       static_cast<unsigned long long>(c.runs[0][kRefused]),
                       static_cast<unsigned long long>(c.runs[0][kFailed]),
                       static_cast<unsigned long long>(c.runs[1][kClean]),
                       static_cast<unsigned long long>(c.runs[1][kRefused]),
                       static_cast<unsigned long long>(c.runs[1][kFailed]));
        }
      }
      if (write(p[1], &c, sizeof c) != static_cast<ssize_t>(sizeof c)) _exit(2);
      _exit(0);
    }
    close(p[1]);
    pipes.push_back(p[0]);
  }
  Counts total;
  for (int fd : pipes) {
    Counts c;
    if (read(fd, &c, sizeof c) != static_cast<ssize_t>(sizeof c)) return 2;
    total.mutants += c.mutants;
    for (int t = 0; t < 2; ++t)
      for (int o = 0; o < kOutcomes; ++o) total.runs[t][o] += c.runs[t][o];
    close(fd);
  }
  while (wait(nullptr) > 0) {
  }
  std::printf("%llu mutated databases\n", static_cast<unsigned long long>(total.mutants));
  const char* const names[] = {"orderflip (to the other order and back)",
                               "blockseal (encrypt and decrypt, or the reverse)"};
  for (int t = 0; t < 2; ++t) {
    std::printf("%s:\n", names[t]);
    for (int o = 0; o < kOutcomes; ++o)
      std::printf("  %-50s %llu\n", kOutcomeNames[o],
                  static_cast<unsigned long long>(total.runs[t][o]));
  }
  return total.runs[0][kFailed] + total.runs[1][kFailed] == 0 ? 0 : 1;
}
