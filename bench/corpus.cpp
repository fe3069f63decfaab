// SPDX-License-Identifier: MIT
#include "corpus.h"

#include <algorithm>
#include <cstring>

namespace parclip::bench {
namespace {

// pick() takes an entry by its index, so adding, removing or moving a word changes every text that
// draws from this table, and figures taken before and after no longer belong to the same input.
// The words hold no comma, parenthesis or space; the marks in the text come from the code below.
constexpr std::string_view english_words[] = {
    "the",        "of",       "and",      "to",        "in",       "a",         "is",
    "that",       "for",      "it",       "as",        "was",      "with",      "be",
    "by",         "on",       "not",      "he",        "this",     "are",       "or",
    "his",        "from",     "at",       "which",     "but",      "have",      "an",
    "had",        "they",     "you",      "were",      "their",    "one",       "all",
    "we",         "can",      "her",      "has",       "there",    "been",      "if",
    "more",       "when",     "will",     "would",     "who",      "so",        "no",
    "she",        "other",    "its",      "may",       "these",    "what",      "them",
    "than",       "some",     "him",      "time",      "into",     "only",      "do",
    "could",      "new",      "about",    "two",       "any",      "then",      "first",
    "people",     "should",   "very",     "after",     "most",     "also",      "made",
    "where",      "over",     "such",     "our",       "even",     "before",    "way",
    "because",    "through",  "much",     "might",     "between",  "those",     "still",
    "under",      "while",    "however",  "never",     "world",    "without",   "general",
    "number",     "small",    "during",   "against",   "long",     "house",     "water",
    "river",      "morning",  "evening",  "letter",    "country",  "history",   "question",
    "government", "problem",  "system",   "language",  "children", "students",  "paper",
    "evidence",   "example",  "results",  "important", "possible", "different", "several",
    "company",    "market",   "light",    "window",    "garden",   "village",   "station",
    "journey",    "reason",   "answer",   "picture",   "account",  "opinion",   "interest",
    "simply",     "perhaps",  "nearly",   "quickly",   "slowly",   "together",  "already",
    "walked",     "thought",  "wrote",    "found",     "brought",  "carried",   "opened",
    "believed",   "remained", "returned", "noticed",   "followed", "explained", "described",
    "old",        "young",    "great",    "little",    "early",    "certain",   "public",
    "whole",      "strong",   "quiet",    "bright",    "narrow",   "ancient",   "careful",
};

constexpr std::string_view identifiers[] = {
    "i",      "j",      "n",      "count", "size",   "len",   "buf",    "data",  "ptr",
    "value",  "result", "index",  "total", "offset", "node",  "next",   "prev",  "key",
    "state",  "flags",  "mask",   "width", "height", "begin", "end",    "first", "last",
    "config", "error",  "status", "line",  "column", "input", "output", "item",  "tmp",
};

// Calls use these names as they are, while append_function() adds an underscore and a number to
// the one it defines, as in min_42.
constexpr std::string_view function_names[] = {
    "read_block", "write_all", "parse_line", "lookup",     "hash_key",  "min",
    "max",        "memcpy",    "strlen",     "printf",     "fprintf",   "assert",
    "update",     "insert",    "remove",     "find_next",  "resize",    "check",
    "compare",    "encode",    "decode",     "clamp",      "push_back", "emplace",
    "to_string",  "advance",   "open_file",  "close_file", "log_error", "swap",
};

constexpr std::string_view type_names[] = {
    "int", "unsigned", "size_t", "long", "bool", "char*", "const char*", "double", "auto",
};

// The operators here and in the next two tables carry their own spaces, so the code that appends
// them adds none.
constexpr std::string_view binary_operators[] = {
    " + ", " - ", " * ", " / ", " % ", " << ", " >> ", " & ", " | ", " ^ ",
};

constexpr std::string_view comparisons[] = {" < ", " <= ", " > ", " >= ", " == ", " != "};

constexpr std::string_view assignments[] = {" = ", " += ", " -= ", " |= ", " &= "};

template <typename T, std::size_t n>
const T& pick(splitmix64& random, const T (&choices)[n]) noexcept {
  // One number is drawn for each pick, and n comes from the array's type, so the index stays
  // inside a table of any length that fits 32 bits.
  return choices[random.below(n)];
}

// Each kind has a fixed seed of its own so that the texts do not share a
// stream of numbers.
std::uint64_t seed_of(corpus_kind kind) noexcept {
  // The enumerator's value goes into the seed, so reordering corpus_kind would change the texts.
  return 0x7061'7263'6c69'7000 + static_cast<std::uint64_t>(kind);
}

}  // namespace

const char* corpus_name(corpus_kind kind) noexcept {
  switch (kind) {
    case corpus_kind::prose:
      return "prose";
    case corpus_kind::code:
      return "code";
    case corpus_kind::dense:
      return "dense";
  }
  // Reached only with a value that is none of the enumerators.
  return "?";
}

std::optional<corpus_kind> corpus_kind_named(std::string_view name) noexcept {
  // Names are compared exactly, case included, with what corpus_name() returns, so the spelling of
  // a kind is kept in one place.
  for (corpus_kind kind : all_corpus_kinds) {
    if (name == corpus_name(kind)) return kind;
  }
  return std::nullopt;
}

corpus_stream::corpus_stream(corpus_kind kind) noexcept : kind_(kind), random_(seed_of(kind)) {}

// The text does not depend on how the calls cut it, because a piece is generated from the state of
// random_ alone and what is left of it waits in pending_. With 50 bytes left and 100 asked for,
// the first round copies 50, the second generates a piece and copies 50 from its start. An empty
// output draws nothing.
void corpus_stream::fill(std::span<unsigned char> output) {
  while (!output.empty()) {
    // A new piece is made only once the last one is used up, and taken_ goes back to 0 together
    // with the clearing, since it is an offset into pending_. It also holds at the first call,
    // when both are zero.
    if (taken_ == pending_.size()) {
      pending_.clear();
      taken_ = 0;
      append_piece();
    }
    const std::size_t count = std::min(output.size(), pending_.size() - taken_);
    std::memcpy(output.data(), pending_.data() + taken_, count);
    taken_ += count;
    output = output.subspan(count);
  }
}

// Whatever the kind, at least one byte must be appended: fill() loops until its output is full and
// would never end on an empty piece.
void corpus_stream::append_piece() {
  switch (kind_) {
    case corpus_kind::prose:
      append_paragraph();
      break;
    case corpus_kind::code:
      append_function();
      break;
    case corpus_kind::dense:
      append_dense_run();
      break;
  }
}

// ---- prose

void corpus_stream::append_paragraph() {
  // The words of all 3 to 8 sentences are gathered before any is wrapped, so that lines run on
  // across the ends of sentences. The width, 70 to 80, is drawn once for the paragraph.
  std::vector<std::string> words;
  const int sentences = 3 + static_cast<int>(random_.below(6));
  for (int i = 0; i < sentences; ++i) append_sentence(words);
  append_wrapped(words, 70 + random_.below(11));
  pending_ += "\n\n";
}

// One sentence as words with their punctuation attached; a parenthetical in
// about one sentence of four, a third of them after a comma and so kept.
void corpus_stream::append_sentence(std::vector<std::string>& words) {
  // An index rather than a pointer, because the vector may move its strings as it grows.
  const std::size_t first = words.size();
  const int length = 5 + static_cast<int>(random_.below(16));
  // The position is drawn only when there is an aside; -1 matches no i in the loop below.
  const int aside_at = random_.percent(25) ? static_cast<int>(random_.below(length)) : -1;
  for (int i = 0; i < length; ++i) {
    std::string word(pick(random_, english_words));
    // The word has been drawn already even when a number from 1 to 2000 takes its place.
    if (random_.percent(2)) word = std::to_string(1 + random_.below(2000));
    // The last word gets no comma, as the sentence's closing mark goes there.
    if (i + 1 < length && random_.percent(8)) word += ',';
    words.push_back(std::move(word));
    if (i != aside_at) continue;
    // A word that already ends in a comma does not get a second one. The chance is drawn before
    // that is checked, so swapping the two tests would shift all later draws and change the text.
    if (i + 1 < length && random_.percent(35) && words.back().back() != ',') {
      words.back() += ',';
    }
    // The 1 to 5 words of the aside come on top of the sentence's length.
    const int aside_length = 1 + static_cast<int>(random_.below(5));
    for (int k = 0; k < aside_length; ++k) words.emplace_back(pick(random_, english_words));
    // Counts back from the end to the first word of the aside: with 10 words before it and 3 in
    // it, the size is 13, word 10 gets the opening mark and word 12 the closing one. An aside of
    // one word gets both.
    words[words.size() - aside_length].insert(0, 1, '(');
    words.back() += ')';
  }
  // An aside comes after some word of the sentence, so the first word never starts with a
  // parenthesis. A number in that place is left as it is.
  char& initial = words[first][0];
  if (initial >= 'a' && initial <= 'z') initial = static_cast<char>(initial - 'a' + 'A');
  // One draw decides among the three marks: 85 in 100 a full stop, 8 a question mark, 7 an
  // exclamation mark. After an aside at the very end, the mark follows the closing parenthesis.
  const std::uint32_t ending = random_.below(100);
  words.back() += ending < 85 ? '.' : ending < 93 ? '?' : '!';
}

// Fills lines greedily up to `width` columns, as a text editor wraps.
void corpus_stream::append_wrapped(const std::vector<std::string>& words, std::size_t width) {
  std::size_t column = 0;
  for (const std::string& word : words) {
    // The 1 is the space before the word. At width 70 and column 64, a word of 5 still fits (70)
    // and one of 6 starts a new line (71). A word at column 0 is placed whatever its length, so
    // one wider than the line causes no empty line.
    if (column > 0 && column + 1 + word.size() > width) {
      pending_ += '\n';
      column = 0;
    } else if (column > 0) {
      pending_ += ' ';
      ++column;
    }
    pending_ += word;
    column += word.size();
  }
}

// ---- code

void corpus_stream::append_function() {
  if (random_.percent(40)) {
    pending_ += "// ";
    append_comment_words(4 + static_cast<int>(random_.below(8)));
    pending_ += '\n';
  }
  if (random_.percent(15)) pending_ += "static ";
  pending_ += pick(random_, type_names);
  pending_ += ' ';
  pending_ += pick(random_, function_names);
  pending_ += '_';
  pending_ += std::to_string(random_.below(100));
  pending_ += '(';
  // From 0 to 3 parameters. Their names are drawn independently and may repeat: the text has the
  // look of code and is not meant to compile.
  const int parameters = static_cast<int>(random_.below(4));
  for (int i = 0; i < parameters; ++i) {
    if (i > 0) pending_ += ", ";
    pending_ += pick(random_, type_names);
    pending_ += ' ';
    pending_ += pick_identifier();
  }
  pending_ += ") {\n";
  // The body is at depth 1 and has 3 to 10 statements before the return.
  append_statements(1, 3 + static_cast<int>(random_.below(8)));
  indent(1);
  pending_ += "return ";
  append_expression(2);
  pending_ += ";\n}\n\n";
}

void corpus_stream::append_statements(int depth, int count) {
  for (int i = 0; i < count; ++i) append_statement(depth);
}

void corpus_stream::append_statement(int depth) {
  // Blocks nest at most three deep, so that a function stays a page or so.
  const std::uint32_t kind = random_.below(depth < 3 ? 9 : 5);
  indent(depth);
  // The kinds that open a block are numbered from 5 up, so drawing below 5 at depth 3 leaves them
  // out and ends the recursion. A new kind without a block has to go below that limit, and both
  // bounds must follow.
  switch (kind) {
    case 0:  // a declaration
      pending_ += pick(random_, type_names);
      pending_ += ' ';
      pending_ += pick_identifier();
      pending_ += " = ";
      append_expression(2);
      pending_ += ";\n";
      break;
    case 1:
    case 2:  // an assignment
      pending_ += pick_identifier();
      pending_ += pick(random_, assignments);
      append_expression(2);
      pending_ += ";\n";
      break;
    case 3:  // a call for its effect
      append_call(2);
      pending_ += ";\n";
      break;
    case 4:  // a comment of its own line, now and then in block form
      if (random_.percent(30)) {
        pending_ += "/* ";
        append_comment_words(3 + static_cast<int>(random_.below(6)));
        pending_ += " */\n";
      } else {
        pending_ += "// ";
        append_comment_words(3 + static_cast<int>(random_.below(8)));
        pending_ += '\n';
      }
      break;
    case 5:
    case 6:  // a condition, sometimes with an else branch
      pending_ += "if (";
      append_expression(1);
      pending_ += pick(random_, comparisons);
      append_expression(1);
      pending_ += ") {\n";
      append_statements(depth + 1, 1 + static_cast<int>(random_.below(3)));
      // This indent serves the closing brace whether or not an else follows it; the else branch
      // needs another for its own.
      indent(depth);
      if (random_.percent(30)) {
        pending_ += "} else {\n";
        append_statements(depth + 1, 1 + static_cast<int>(random_.below(2)));
        indent(depth);
      }
      pending_ += "}\n";
      break;
    case 7: {  // a counting loop
      // Chosen once, so that the three places in the loop's head name the same counter.
      const std::string_view counter = random_.percent(50) ? "i" : "j";
      pending_ += "for (size_t ";
      pending_ += counter;
      pending_ += " = 0; ";
      pending_ += counter;
      pending_ += " < ";
      append_expression(1);
      pending_ += "; ++";
      pending_ += counter;
      pending_ += ") {\n";
      append_statements(depth + 1, 1 + static_cast<int>(random_.below(3)));
      indent(depth);
      pending_ += "}\n";
      break;
    }
    // With 9 kinds drawn, this is the value 8.
    default:  // a loop on a condition
      pending_ += "while (";
      append_call(1);
      pending_ += pick(random_, comparisons);
      pending_ += std::to_string(random_.below(10));
      pending_ += ") {\n";
      append_statements(depth + 1, 1 + static_cast<int>(random_.below(2)));
      indent(depth);
      pending_ += "}\n";
      break;
  }
}

void corpus_stream::append_expression(int depth) {
  // At depth 0 only the first four kinds can come up, and none of them recurses. The others pass
  // on depth - 1, so an expression of depth 2 may hold a call whose arguments hold a call, whose
  // arguments are then plain names, numbers, elements or members.
  const std::uint32_t kind = depth > 0 ? random_.below(10) : random_.below(4);
  switch (kind) {
    case 0:
    case 1:
      pending_ += pick_identifier();
      break;
    case 2:
      pending_ += std::to_string(random_.below(256));
      break;
    case 3:  // an element or a member
      pending_ += pick_identifier();
      if (random_.percent(50)) {
        pending_ += '[';
        pending_ += pick_identifier();
        pending_ += ']';
      } else {
        pending_ += "->";
        pending_ += pick_identifier();
      }
      break;
    case 4:
    case 5:
    case 6:
      append_call(depth - 1);
      break;
    case 7:
    case 8:
      // The operands and the operator are drawn in separate statements, which fixes their order.
      // As arguments of one call they could be drawn in another order by another compiler, and the
      // text would differ.
      append_expression(depth - 1);
      pending_ += pick(random_, binary_operators);
      append_expression(depth - 1);
      break;
    default:  // a parenthesised subexpression
      pending_ += '(';
      append_expression(depth - 1);
      pending_ += pick(random_, binary_operators);
      append_expression(depth - 1);
      pending_ += ')';
      break;
  }
}

void corpus_stream::append_call(int depth) {
  pending_ += pick(random_, function_names);
  pending_ += '(';
  // From 0 to 3 arguments, each with the full depth given: it is append_expression() that lowers
  // it before it calls here.
  const int arguments = static_cast<int>(random_.below(4));
  for (int i = 0; i < arguments; ++i) {
    if (i > 0) pending_ += ", ";
    append_expression(depth);
  }
  pending_ += ')';
}

void corpus_stream::append_comment_words(int count) {
  for (int i = 0; i < count; ++i) {
    if (i > 0) pending_ += ' ';
    pending_ += pick(random_, english_words);
  }
}

void corpus_stream::indent(int depth) {
  pending_.append(4 * static_cast<std::size_t>(depth), ' ');
}

std::string_view corpus_stream::pick_identifier() noexcept {
  // The view refers to a string literal, so it stays valid when pending_ grows.
  return pick(random_, identifiers);
}

// ---- dense

void corpus_stream::append_dense_run() {
  constexpr char marks[] = {'(', ')', ',', ' ', '\t', '\n'};
  // Here 6 + 1 = 7, as marks is a list of characters without a terminating zero. A draw of 0 to 5
  // is an index into marks and 6 stands for a letter.
  constexpr std::uint32_t classes = sizeof marks + 1;  // and the letters
  // The length of a run does not show in the text, since the next run goes on with the same
  // generator.
  for (int i = 0; i < 4096; ++i) {
    const std::uint32_t drawn = random_.below(classes);
    // Which letter it is takes a second draw, made only in that case.
    pending_ += drawn < sizeof marks ? marks[drawn] : static_cast<char>('a' + random_.below(26));
  }
}

std::vector<unsigned char> make_corpus(corpus_kind kind, std::size_t size) {
  std::vector<unsigned char> text(size);
  // A new stream starts from the seed each time, so a shorter text is the beginning of a longer
  // one of the same kind. Size 0 gives an empty vector.
  corpus_stream(kind).fill(text);
  return text;
}

}  // namespace parclip::bench
