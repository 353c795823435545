// Load and save of the whole settings file with many computers and jobs, and the load of a damaged file
// whose count keys all ask for 2147483647 entries (they are cut to the list limit).

#include "config/u_settings.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

std::string Folder() {
  static const std::string folder = [] {
    const char* tmp = getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/settings_bench.XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    return templ;
  }();
  return folder;
}

// A settings file with N computers and N jobs of three source entries each.
std::string MakeFile(int N) {
  const std::string file = Folder() + "/settings" + std::to_string(N) + ".ini";
  TSettings s;
  for (int i = 0; i < N; ++i) {
    auto* pc = s.Computerlist().Add(std::make_unique<TDestination>());
    pc->SetComputername("computer-" + std::to_string(i));
    auto* job = s.CopyFileList().Add(std::make_unique<TCopyFile>());
    job->SetDescription("job " + std::to_string(i));
    job->SetFilenames({"/srv/vm/a.img", "/srv/vm/b.img", "/srv/vm/*.qcow2"});
    job->SetDestinationGUID(pc->GUID());
  }
  s.SaveToFile(file);
  return file;
}

void BM_LoadSettings(benchmark::State& State) {
  const std::string file = MakeFile(static_cast<int>(State.range(0)));
  for (auto _ : State) {
    TSettings s;
    s.LoadFromFile(file);
    benchmark::DoNotOptimize(s.CopyFileList().Count());
  }
  unlink(file.c_str());
}
BENCHMARK(BM_LoadSettings)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SaveSettings(benchmark::State& State) {
  const std::string file = MakeFile(static_cast<int>(State.range(0)));
  TSettings s;
  s.LoadFromFile(file);
  for (auto _ : State) s.SaveToFile();
  unlink(file.c_str());
}
BENCHMARK(BM_SaveSettings)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_LoadDamagedCounts(benchmark::State& State) {
  const std::string file = Folder() + "/damaged.ini";
  std::ofstream(file) << "[Destinations]\nCount=2147483647\n[Copyfile]\nCount=2147483647\n"
                      << "Filecount0=2147483647\nFilecount1=2147483647\n[EMail]\nRecipientsCount=2147483647\n"
                      << "BCCCount=2147483647\nCCCount=2147483647\n";
  for (auto _ : State) {
    TSettings s;
    s.LoadFromFile(file);
    benchmark::DoNotOptimize(s.Computerlist().Count());
  }
  unlink(file.c_str());
}
BENCHMARK(BM_LoadDamagedCounts)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  rmdir(Folder().c_str());
  return 0;
}
