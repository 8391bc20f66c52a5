// semantic_cases.h: the data files of the semantic pass's tests: reading
// their cases, writing them back with what the pass now gives, and the
// files of a data folder.
#pragma once

// A data file holds cases:
//   # a comment
//   % dialect 1            (optional: client dialect, 3 by default)
//   % charset WIN1252      (optional: the database's default character set)
//   > SQL text             (more "> " lines continue the text)
//   the expected lines     up to a blank line
// KO_REWRITE_GOLDEN=1 in the environment makes the tests write what the
// pass now gives back into the files (for review with git diff).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace Kolvane::test {

struct SemanticCase {
    int dialect = 3;
    std::string charset;  // the database's default character set, none when empty
    std::string header;   // the lines before the "> " lines
    std::string text;
    std::string expected;
};

inline std::vector<SemanticCase> read_cases(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::vector<SemanticCase> cases;
    SemanticCase current;
    enum class Reading { header, text, expected } reading = Reading::header;
    auto finish = [&] {
        if (!current.text.empty())
            cases.push_back(current);
        current = SemanticCase{};
        reading = Reading::header;
    };
    std::string line;
    while (std::getline(in, line)) {
        const bool text_line = line.rfind("> ", 0) == 0;
        if (text_line && reading == Reading::expected)
            finish();
        if (text_line) {
            if (reading == Reading::text)
                current.text += "\n";
            current.text += line.substr(2);
            reading = Reading::text;
        } else if (reading == Reading::header) {
            current.header += line + "\n";
            if (line.rfind("% dialect ", 0) == 0)
                current.dialect = std::stoi(line.substr(10));
            if (line.rfind("% charset ", 0) == 0)
                current.charset = line.substr(10);
        } else if (line.empty()) {
            finish();
        } else {
            current.expected += line + "\n";
            reading = Reading::expected;
        }
    }
    finish();
    return cases;
}

inline void write_cases(const std::filesystem::path& file, const std::vector<SemanticCase>& cases) {
    std::ofstream out(file);
    for (const SemanticCase& one : cases) {
        out << one.header;
        size_t start = 0;
        while (start <= one.text.size()) {
            const size_t end = one.text.find('\n', start);
            out << "> " << one.text.substr(start, end - start) << "\n";
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
        out << one.expected << "\n";
    }
}

// The .txt files of tests/sql/data/<folder>, in name order.
inline std::vector<std::string> data_files(const std::string& folder) {
    std::vector<std::string> names;
    for (const std::filesystem::directory_entry& entry :
         std::filesystem::directory_iterator(std::filesystem::path(KO_TEST_SOURCE_DIR) / "tests/sql/data" / folder)) {
        if (entry.path().extension() == ".txt")
            names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace Kolvane::test
