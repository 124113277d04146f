// Spelling a line again symbol by symbol: its "1"s read as "l" and its slashed zeros.
#include "vision/reading.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <utility>

namespace vision {
namespace {

struct Symbol {
  std::string text;
  int left, right;
  bool fromAt = false;
};

// The words of the line at the iterator, symbol by symbol, the symbols boxed in ones spelt "1";
// a word boxed in leftOut, or without text, stays without its symbols.
std::vector<std::vector<Symbol>> wordsOf(const tesseract::ResultIterator& line,
                                         const std::set<SymbolBox>& ones,
                                         const std::set<SymbolBox>& leftOut) {
  tesseract::ResultIterator it(line);
  std::vector<std::vector<Symbol>> words;
  bool skipped = false;
  do {
    if (words.empty() || it.IsAtBeginningOf(tesseract::RIL_WORD)) {
      SymbolBox w{};
      it.BoundingBox(tesseract::RIL_WORD, &w.left, &w.top, &w.right, &w.bottom);
      skipped = leftOut.count(w) > 0 || isBlankWord(it);
      words.emplace_back();
    }
    std::unique_ptr<char[]> text(it.GetUTF8Text(tesseract::RIL_SYMBOL));
    SymbolBox b{};
    it.BoundingBox(tesseract::RIL_SYMBOL, &b.left, &b.top, &b.right, &b.bottom);
    if (text && !skipped) {
      words.back().push_back({ones.count(b) ? "1" : text.get(), b.left, b.right});
    }
  } while (!it.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_SYMBOL) &&
           it.Next(tesseract::RIL_SYMBOL));
  return words;
}

bool isDigit(const Symbol& s) { return s.text.size() == 1 && isdigit(s.text[0] & 0xff); }
bool isLetter(const Symbol* s) { return s && s->text.size() == 1 && isalpha(s->text[0] & 0xff); }

// The line model takes a slashed or dotted zero, as monospace and many UI fonts draw it, for
// "@", the more so at the doubled size accurate mode reads at: "192.168.@.21", "8@8@". An "@"
// in a word with digits becomes the zero it stands for unless a letter touches it, as in an
// address ("bob@host", "admin@10.0.0.1"). The model sometimes reads one such zero twice, "0@"
// over the same pixels; the second is dropped.
std::string withZeros(const std::vector<Symbol>& word) {
  bool digits = std::any_of(word.begin(), word.end(), isDigit);
  std::vector<Symbol> kept;
  for (size_t i = 0; i < word.size(); ++i) {
    Symbol s = word[i];
    const Symbol* before = i > 0 ? &word[i - 1] : nullptr;
    const Symbol* after = i + 1 < word.size() ? &word[i + 1] : nullptr;
    if (digits && s.text == "@" && !isLetter(before) && !isLetter(after)) {
      s.text = "0";
      s.fromAt = true;
    }
    if (!kept.empty() && s.text == "0" && kept.back().text == "0" &&
        (s.fromAt || kept.back().fromAt)) {
      int overlap = std::min(s.right, kept.back().right) - std::max(s.left, kept.back().left);
      int narrower = std::min(s.right - s.left, kept.back().right - kept.back().left);
      if (overlap * 2 >= narrower) continue;
    }
    kept.push_back(std::move(s));
  }
  std::string out;
  for (const Symbol& s : kept) out += s.text;
  return out;
}

}  // namespace

std::string respelt(const tesseract::ResultIterator& line, const std::set<SymbolBox>& ones,
                    const std::set<SymbolBox>& leftOut) {
  std::string out;
  for (const std::vector<Symbol>& word : wordsOf(line, ones, leftOut)) {
    if (word.empty()) continue;
    if (!out.empty()) out += ' ';
    out += withZeros(word);
  }
  return out;
}

}  // namespace vision
