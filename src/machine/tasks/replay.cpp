#include "machine/tasks/replay.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <unordered_map>
#include <vector>

#include "base/utf8.hpp"

extern "C" {
#include <vterm.h>
}

namespace norvo_machine::tasks {

namespace {

constexpr std::uint32_t wide_tail = 0xFFFFFFFF;

// A value past U+10FFFF has no UTF-8 form and is dropped.
void append_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x110000) {
        norvo_base::utf8::append(out, static_cast<char32_t>(c));
    }
}

// A text-only screen behind libvterm's terminal state. It keeps, for every row, whether the
// row continues the one above because the text wrapped there, which the state alone does not
// record: a glyph at column 0 continues the row above when the glyph before it filled the
// rightmost column and the cursor did not move in between.
class Screen {
public:
    Screen(int rows, int cols)
        : rows_(rows)
        , cols_(cols)
        , cells_(static_cast<std::size_t>(rows * cols), 0)
        , continued_(static_cast<std::size_t>(rows), false) {}

    static int putglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
        auto& s = *static_cast<Screen*>(user);
        if (pos.row < 0 || pos.row >= s.rows_ || pos.col < 0 || pos.col >= s.cols_) {
            return 1;
        }
        if (pos.col == 0) {
            s.continued_[static_cast<std::size_t>(pos.row)] = s.at_right_;
        }
        auto i = s.index(pos.row, pos.col);
        s.extra_.erase(i);
        s.cells_[i] = info->chars[0] == 0 ? ' ' : info->chars[0];
        if (info->chars[0] != 0 && info->chars[1] != 0) {
            std::u32string more;
            for (int k = 1; k < VTERM_MAX_CHARS_PER_CELL && info->chars[k] != 0; ++k) {
                more += static_cast<char32_t>(info->chars[k]);
            }
            s.extra_[i] = std::move(more);
        }
        for (int w = 1; w < info->width && pos.col + w < s.cols_; ++w) {
            s.cells_[s.index(pos.row, pos.col + w)] = wide_tail;
        }
        s.at_right_ = pos.col + std::max(info->width, 1) >= s.cols_;
        s.last_ = pos;
        return 1;
    }

    static int movecursor(VTermPos pos, VTermPos, int, void* user) {
        auto& s = *static_cast<Screen*>(user);
        if (pos.row != s.last_.row || pos.col != s.last_.col) {
            s.at_right_ = false;
        }
        return 1;
    }

    // Scrolls whole rows by moving them in one piece; anything else falls back to moverect and
    // erase.
    static int scrollrect(VTermRect rect, int downward, int rightward, void* user) {
        auto& s = *static_cast<Screen*>(user);
        if (rightward != 0 || rect.start_col != 0 || rect.end_col != s.cols_ || downward == 0) {
            return 0;
        }
        int height = rect.end_row - rect.start_row;
        int by = std::min(std::abs(downward), height);
        auto row_begin = [&](int r) { return s.cells_.begin() + static_cast<long>(s.index(r, 0)); };
        auto flag = [&](int r) { return s.continued_.begin() + r; };
        if (downward > 0) {
            // Content moves up: rows [start+by, end) go to [start, end-by).
            std::copy(row_begin(rect.start_row + by), row_begin(rect.end_row),
                      row_begin(rect.start_row));
            std::copy(flag(rect.start_row + by), flag(rect.end_row), flag(rect.start_row));
            s.shift_extra(rect.start_row, rect.end_row, -by);
            s.clear_rows(rect.end_row - by, rect.end_row);
        } else {
            std::copy_backward(row_begin(rect.start_row), row_begin(rect.end_row - by),
                               row_begin(rect.end_row));
            std::copy_backward(flag(rect.start_row), flag(rect.end_row - by), flag(rect.end_row));
            s.shift_extra(rect.start_row, rect.end_row, by);
            s.clear_rows(rect.start_row, rect.start_row + by);
        }
        return 1;
    }

    static int moverect(VTermRect dest, VTermRect src, void* user) {
        auto& s = *static_cast<Screen*>(user);
        int height = src.end_row - src.start_row;
        int width = src.end_col - src.start_col;
        bool down = dest.start_row > src.start_row;
        bool whole_rows = src.start_col == 0 && src.end_col == s.cols_;
        for (int k = 0; k < height; ++k) {
            int r = down ? height - 1 - k : k;
            int from = src.start_row + r;
            int to = dest.start_row + r;
            for (int c = 0; c < width; ++c) {
                auto fi = s.index(from, src.start_col + c);
                auto ti = s.index(to, dest.start_col + c);
                s.cells_[ti] = s.cells_[fi];
                if (s.extra_.empty()) {
                    continue;
                }
                auto e = s.extra_.find(fi);
                if (e != s.extra_.end()) {
                    auto text = e->second;
                    s.extra_[ti] = std::move(text);
                } else {
                    s.extra_.erase(ti);
                }
            }
            if (whole_rows) {
                s.continued_[static_cast<std::size_t>(to)] =
                    s.continued_[static_cast<std::size_t>(from)];
            }
        }
        return 1;
    }

    static int erase(VTermRect rect, int, void* user) {
        auto& s = *static_cast<Screen*>(user);
        for (int r = rect.start_row; r < rect.end_row; ++r) {
            for (int c = rect.start_col; c < rect.end_col; ++c) {
                auto i = s.index(r, c);
                s.cells_[i] = 0;
                s.extra_.erase(i);
            }
            if (rect.start_col == 0 && rect.end_col == s.cols_) {
                s.continued_[static_cast<std::size_t>(r)] = false;
            }
        }
        return 1;
    }

    std::string text() const {
        std::vector<std::string> rows;
        for (int r = 0; r < rows_; ++r) {
            std::string row;
            for (int c = 0; c < cols_; ++c) {
                auto i = index(r, c);
                auto ch = cells_[i];
                if (ch == wide_tail) {
                    continue;
                }
                append_utf8(row, ch == 0 ? ' ' : ch);
                auto e = extra_.find(i);
                if (e != extra_.end()) {
                    for (auto x : e->second) {
                        append_utf8(row, static_cast<std::uint32_t>(x));
                    }
                }
            }
            // A row the next one continues keeps its blanks: one in the last column separates
            // two words.
            bool continues = r + 1 < rows_ && continued_[static_cast<std::size_t>(r + 1)];
            while (!continues && !row.empty() && row.back() == ' ') {
                row.pop_back();
            }
            rows.push_back(std::move(row));
        }
        std::string out;
        for (int r = 0; r < rows_; ++r) {
            if (r > 0 && !continued_[static_cast<std::size_t>(r)]) {
                out += '\n';
            }
            out += rows[static_cast<std::size_t>(r)];
        }
        return out;
    }

private:
    // Moves the combining characters of rows [from, to) by `by` rows, dropping those that leave.
    void shift_extra(int from, int to, int by) {
        if (extra_.empty()) {
            return;
        }
        std::unordered_map<std::size_t, std::u32string> moved;
        auto cols = static_cast<std::size_t>(cols_);
        for (auto& [i, text] : extra_) {
            int row = static_cast<int>(i / cols);
            if (row < from || row >= to) {
                moved.emplace(i, std::move(text));
                continue;
            }
            int target = row + by;
            if (target >= from && target < to) {
                moved.emplace(static_cast<std::size_t>(target) * cols + i % cols, std::move(text));
            }
        }
        extra_ = std::move(moved);
    }

    void clear_rows(int from, int to) {
        std::fill(cells_.begin() + static_cast<long>(index(from, 0)),
                  cells_.begin() + static_cast<long>(index(to, 0)), 0);
        for (int r = from; r < to; ++r) {
            continued_[static_cast<std::size_t>(r)] = false;
            if (!extra_.empty()) {
                for (int c = 0; c < cols_; ++c) {
                    extra_.erase(index(r, c));
                }
            }
        }
    }

    std::size_t index(int row, int col) const {
        return static_cast<std::size_t>(row) * static_cast<std::size_t>(cols_) +
               static_cast<std::size_t>(col);
    }

    int rows_;
    int cols_;
    std::vector<std::uint32_t> cells_;
    std::unordered_map<std::size_t, std::u32string> extra_;  // combining characters
    std::vector<bool> continued_;
    bool at_right_ = false;
    VTermPos last_{-1, -1};
};

}  // namespace

std::string lossy_text(std::string_view bytes) { return norvo_base::utf8::lossy(bytes); }

std::string trim_end(std::string text) {
    auto is_space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    };
    while (!text.empty() && is_space(text.back())) {
        text.pop_back();
    }
    return text;
}

std::string replay(std::string_view bytes, std::uint16_t cols) {
    int width = std::clamp<int>(cols, 1, replay_max_cols);
    Screen screen(replay_rows, width);
    std::unique_ptr<VTerm, void (*)(VTerm*)> vt(vterm_new(replay_rows, width), vterm_free);
    vterm_set_utf8(vt.get(), 1);
    VTermState* state = vterm_obtain_state(vt.get());
    static VTermStateCallbacks const callbacks = {
        .putglyph = &Screen::putglyph,
        .movecursor = &Screen::movecursor,
        .scrollrect = &Screen::scrollrect,
        .moverect = &Screen::moverect,
        .erase = &Screen::erase,
    };
    vterm_state_set_callbacks(state, &callbacks, &screen);
    vterm_state_reset(state, 1);
    vterm_input_write(vt.get(), bytes.data(), bytes.size());
    return trim_end(screen.text());
}

}  // namespace norvo_machine::tasks
