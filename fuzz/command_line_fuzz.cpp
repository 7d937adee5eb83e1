// libFuzzer target: the whole command line of kelm. The input is split into arguments at line ends;
// standard input and output are /dev/null, so that no terminal is taken and no code is typed. The
// program must end with one of its documented statuses.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The program's own main, under another name.
#define main kelmMainForFuzz
#include "main.cpp"
#undef main

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    setenv("KELM_CONFIG", "/nonexistent/kelm-fuzz/override-code", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return -1;
    std::vector<std::string> args{"kelm"};
    std::string arg;
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == '\n') {
            args.push_back(arg);
    // The server and its session processes run until they are stopped: they are not parsers. Their
    // option parsing is tested by the unit tests, the server's input by its own fuzz targets.
    for (const std::string& a : args)
        if (a == "serve" || a == "__session") return -1;
            arg.clear();
        } else if (data[i] != '\0') {
            arg += static_cast<char>(data[i]);
        }
    }
    args.push_back(arg);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    clearerr(stdout);
    const int status = kelmMainForFuzz(static_cast<int>(args.size()), argv.data());
    if (status != 0 && status != 1 && status != 2) {
        std::fprintf(stderr, "undocumented status %d\n", status);
        std::abort();
    }
    return 0;
}
