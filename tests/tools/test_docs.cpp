// The README and docs/ render as they are meant to: every code block is
// closed, every relative link names a file (and a heading) that is there,
// every table row has its header's cells (a pipe inside a cell, code spans
// included, must be written \|), and no placeholder such as <index> is left
// where a renderer would take it for an HTML tag.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kSource = GSMGW_SOURCE_DIR;

std::vector<std::string> markdown_files() {
    std::vector<std::string> files = {"README.md"};
    if (DIR* dir = ::opendir((kSource + "/docs").c_str())) {
        while (struct dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) files.push_back("docs/" + name);
        }
        ::closedir(dir);
    }
    return files;
}

std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(kSource + "/" + path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// GitHub's anchor of a heading: lower case, punctuation out, blanks as '-'.
std::string anchor_of(const std::string& heading) {
    std::string out;
    for (char c : heading) {
        unsigned char u = static_cast<unsigned char>(c);
        if (std::isalnum(u) || c == '-' || c == '_' || u >= 0x80) out += static_cast<char>(std::tolower(u));
        else if (c == ' ') out += '-';
    }
    return out;
}

std::set<std::string> anchors_of(const std::string& path) {
    std::set<std::string> anchors;
    bool fence = false;
    for (const std::string& line : lines_of(path)) {
        if (line.compare(0, 3, "```") == 0) fence = !fence;
        else if (!fence && line.size() > 1 && line[0] == '#') anchors.insert(anchor_of(line.substr(line.find(' ') + 1)));
    }
    return anchors;
}

// Cells of a table row as a GFM renderer splits it: at every pipe not escaped.
size_t cells_of(const std::string& row) {
    size_t pipes = 0;
    for (size_t i = 0; i < row.size(); ++i)
        if (row[i] == '|' && (i == 0 || row[i - 1] != '\\')) ++pipes;
    return pipes > 0 ? pipes - 1 : 0;
}

std::string folder_of(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

TEST(Docs, CodeBlocksLinksTablesAndPlaceholdersRender) {
    std::vector<std::string> files = markdown_files();
    ASSERT_GT(files.size(), 1u);
    const std::regex link(R"(\]\(([^)\s]+)\))");
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        std::vector<std::string> lines = lines_of(file);
        ASSERT_FALSE(lines.empty());
        bool fence = false, in_code = false;
        size_t header_cells = 0;
        for (size_t n = 0; n < lines.size(); ++n) {
            const std::string& line = lines[n];
            const std::string where = file + ":" + std::to_string(n + 1);
            if (line.compare(0, 3, "```") == 0) {
                fence = !fence;
                in_code = false;
                continue;
            }
            if (fence) continue;
            if (line.empty()) in_code = false;
            // tables
            if (line.compare(0, 1, "|") == 0) {
                if (header_cells == 0) header_cells = cells_of(line);
                else EXPECT_EQ(cells_of(line), header_cells) << where << ": " << line;
            } else {
                header_cells = 0;
            }
            // an angle-bracket word outside code is a tag to a renderer
            for (size_t i = 0; i < line.size(); ++i) {
                if (line[i] == '\\') {
                    ++i;
                    continue;
                }
                if (line[i] == '`') in_code = !in_code;
                if (!in_code && line[i] == '<' && i + 1 < line.size() && std::isalpha(static_cast<unsigned char>(line[i + 1])))
                    ADD_FAILURE() << where << ": a placeholder outside code renders as a tag (write \\<): " << line;
            }
            // relative links
            for (std::sregex_iterator m(line.begin(), line.end(), link), end; m != end; ++m) {
                std::string target = (*m)[1];
                if (target.compare(0, 4, "http") == 0) continue;
                std::string name = target.substr(0, target.find('#'));
                std::string fragment = target.find('#') == std::string::npos ? "" : target.substr(target.find('#') + 1);
                std::string linked = name.empty() ? file : folder_of(file) + name;
                std::ifstream exists(kSource + "/" + linked);
                EXPECT_TRUE(exists.good()) << where << ": no file " << linked;
                if (exists.good() && !fragment.empty())
                    EXPECT_EQ(anchors_of(linked).count(fragment), 1u) << where << ": no heading #" << fragment << " in " << linked;
            }
        }
        EXPECT_FALSE(fence) << file << ": a code block is not closed";
    }
}

}  // namespace
