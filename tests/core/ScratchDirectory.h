// Test programs that include this run in a scratch directory of their own, so abort reports and
// trace files never land in the source tree. The children of death tests (forked or started
// afresh) work in their parent's directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

namespace VarnoTest {

inline const char* scratchVariable() { return "VARNO_TEST_SCRATCH"; }

// Text mode: the reports and logs end their lines in CR LF on Windows.
inline std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of a file the library wrote in text mode, with the host's line ends made "\n".
inline std::string readText(const std::filesystem::path& path) {
    std::string text = readFile(path);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline size_t countOf(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

class ScratchEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (const char* inherited = std::getenv(scratchVariable())) {
            directory_ = inherited;
        } else {
            std::random_device random;
            directory_ = std::filesystem::temp_directory_path() /
                         ("varno-test-" + std::to_string(random()) + "-" + std::to_string(random()));
            std::filesystem::create_directories(directory_);
            owned_ = true;
#ifdef _WIN32
            _putenv_s(scratchVariable(), directory_.string().c_str());
#else
            setenv(scratchVariable(), directory_.string().c_str(), 1);
#endif
        }
        std::filesystem::current_path(directory_);
    }
    void TearDown() override {
        if (!owned_) return;
        std::error_code ignored;
        std::filesystem::current_path(std::filesystem::temp_directory_path(), ignored);
        std::filesystem::remove_all(directory_, ignored);
    }

private:
    std::filesystem::path directory_;
    bool owned_ = false;
};

inline ::testing::Environment* const scratchEnvironment =
    ::testing::AddGlobalTestEnvironment(new ScratchEnvironment);

}  // namespace VarnoTest
