// The text filters that stand in for Python library code: striptags (markupsafe's, with its
// entity table), urlize (Jinja2's, its regular expressions matched by hand) and wordwrap
// (textwrap.wrap), with the helpers they share with filters.cpp.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jinja/detail/filters.hpp"
#include "value/text.hpp"
#include "value/utf8.hpp"

namespace jinja::lib {

// Works in one pass over the input bytes, so the ampersand of an entity written here is never
// escaped again. Both quote characters are replaced too, which lets urlize_text put the result
// inside a double-quoted attribute. UTF-8 sequences pass through untouched, since none of their
// bytes equals an ASCII character.
std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Stands for \w in the regular expressions matched by hand below. It takes a code point, not a
// byte, so text has to be decoded from UTF-8 first.
bool is_word_cp(char32_t c) {
  return c == U'_' || value::text::is_alnum(c);
}

namespace {

// --- urlize ------------------------------------------------------------------------------

bool host_label_ok(std::u32string_view l, size_t min_len, size_t max_len) {
  // Lengths are in code points. With a minimum of 1 or more an empty label fails, so a host with
  // two dots in a row, such as "a..com", is refused.
  if (l.size() < min_len || l.size() > max_len) return false;
  return std::all_of(l.begin(), l.end(),
                     [](char32_t c) { return is_word_cp(c) || c == U'%' || c == U'-'; });
}

// True for an empty view, so the caller has to check the length first, as host_matches does.
bool ascii_alpha(std::u32string_view s) {
  return std::all_of(s.begin(), s.end(), [](char32_t c) {
    return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z');
  });
}

// Folds A to Z only and leaves other letters alone, so the length never changes and prefixes can
// be compared by position.
std::u32string lower_ascii(std::u32string_view s) {
  std::u32string out(s);
  for (char32_t& c : out) {
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  }
  return out;
}

// Port and path after the host: (?::\d{1,5})?(?:[/?#]\S*)?$
bool tail_ok(std::u32string_view rest) {
  size_t i = 0;
  if (i < rest.size() && rest[i] == U':') {
    size_t j = i + 1;
    while (j < rest.size() && rest[j] >= U'0' && rest[j] <= U'9') ++j;
    // A port counts only with one to five digits. Otherwise i stays on the colon and the check for
    // '/', '?' or '#' below refuses the tail: ":8080/x" moves i to 5 and passes, while ":123456"
    // leaves i at 0 and fails.
    if (j - i - 1 >= 1 && j - i - 1 <= 5) i = j;
  }
  if (i == rest.size()) return true;
  if (rest[i] != U'/' && rest[i] != U'?' && rest[i] != U'#') return false;
  for (size_t j = i; j < rest.size(); ++j) {
    if (value::text::is_space(rest[j])) return false;
  }
  return true;
}

// Only s is folded, so p must already be in lower case.
bool starts_with_ci(std::u32string_view s, std::u32string_view p) {
  return s.size() >= p.size() && lower_ascii(s.substr(0, p.size())) == p;
}

bool host_matches(std::u32string_view host, bool with_scheme_or_www) {
  std::vector<std::u32string_view> labels;
  size_t b = 0;
  for (size_t i = 0; i <= host.size(); ++i) {
    // The end of the host closes a label just as a dot does, so labels has at least one entry, if
    // only an empty one, and labels.back() is valid.
    if (i == host.size() || host[i] == U'.') {
      labels.push_back(host.substr(b, i - b));
      b = i + 1;
    }
  }
  std::u32string_view tld = labels.back();
  if (with_scheme_or_www) {
    for (size_t i = 0; i + 1 < labels.size(); ++i) {
      if (!host_label_ok(labels[i], 1, SIZE_MAX)) return false;
    }
    if (tld.size() >= 2 && tld.size() <= 63 && ascii_alpha(tld)) return true;
    if (starts_with_ci(tld, U"xn--")) {
      std::u32string_view rest = tld.substr(4);
      // The four characters of "xn--" are already cut off, so 59 here gives the same ceiling of 63
      // for the whole label as the alphabetic case.
      return rest.size() >= 2 && rest.size() <= 59 &&
             std::all_of(rest.begin(), rest.end(),
                         [](char32_t c) { return is_word_cp(c) || c == U'%'; });
    }
    return false;
  }
  if (labels.size() < 2) return false;
  for (size_t i = 0; i + 1 < labels.size(); ++i) {
    if (!host_label_ok(labels[i], 2, 63)) return false;
  }
  static const std::u32string_view kTlds[] = {U"com", U"net", U"int",  U"edu",
                                              U"gov", U"org", U"info", U"mil"};
  std::u32string t = lower_ascii(tld);
  return std::find(std::begin(kTlds), std::end(kTlds), t) != std::end(kTlds);
}

// Checks the shape only: four groups of one to three digits, with nothing after the fourth. The
// digit scan stops at three, so "1234.1.1.1" fails because a '4' stands where the dot is expected.
bool is_ip_host(std::u32string_view host) {
  // (\d{1,3})(\.\d{1,3}){3}
  int groups = 0;
  size_t i = 0;
  while (true) {
    size_t j = i;
    while (j < host.size() && host[j] >= U'0' && host[j] <= U'9' && j - i < 3) ++j;
    if (j == i) return false;
    ++groups;
    i = j;
    if (groups == 4) return i == host.size();
    if (i >= host.size() || host[i] != U'.') return false;
    ++i;
  }
}

bool is_url(std::u32string_view m) {
  auto split_host = [](std::u32string_view s) {
    size_t e = 0;
    while (e < s.size() && s[e] != U':' && s[e] != U'/' && s[e] != U'?' && s[e] != U'#') ++e;
    return e;
  };
  std::u32string_view rest = m;
  bool scheme = false;
  if (starts_with_ci(rest, U"https://")) {
    rest = rest.substr(8);
    scheme = true;
  } else if (starts_with_ci(rest, U"http://")) {
    rest = rest.substr(7);
    scheme = true;
  }
  if (scheme || starts_with_ci(rest, U"www.")) {
    std::u32string_view body = scheme ? rest : rest.substr(4);
    size_t e = split_host(body);
    if (e > 0 && host_matches(body.substr(0, e), true) && tail_ok(body.substr(e))) return true;
    if (scheme) {
      size_t h = split_host(rest);
      if (h > 0 && is_ip_host(rest.substr(0, h)) && tail_ok(rest.substr(h))) return true;
      if (!rest.empty() && rest[0] == U'[') {
        size_t close = rest.find(U']');
        if (close != std::u32string_view::npos && tail_ok(rest.substr(close + 1))) {
          // rest[0] is '[', so close is at least 1 and the subtraction cannot wrap. For "[::1]:80"
          // inner is "::1" with two colons, and ":80" has already passed tail_ok.
          std::u32string_view inner = rest.substr(1, close - 1);
          size_t colons = std::count(inner.begin(), inner.end(), U':');
          bool hex = std::all_of(inner.begin(), inner.end(), [](char32_t c) {
            return c == U':' || (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') ||
                   (c >= U'A' && c <= U'F');
          });
          if (hex && colons >= 2 && colons <= 8) return true;
        }
      }
    }
  }
  size_t e = split_host(m);
  return e > 0 && host_matches(m.substr(0, e), false) && tail_ok(m.substr(e));
}

// ^\S+@\w[\w.-]*\.\w+$
bool is_email(std::u32string_view m) {
  // \S+ is greedy with backtracking: any '@' can split; try each.
  for (size_t a = m.find(U'@'); a != std::u32string_view::npos; a = m.find(U'@', a + 1)) {
    std::u32string_view user = m.substr(0, a), dom = m.substr(a + 1);
    if (user.empty() || std::any_of(user.begin(), user.end(),
                                    [](char32_t c) { return value::text::is_space(c); })) {
      continue;
    }
    if (dom.empty() || !is_word_cp(dom[0])) continue;
    // Trying the last dot is enough: the part after it may not contain a dot, while the middle
    // part may. For the domain "b.co.uk" mid is ".co" and last is "uk".
    size_t dot = dom.rfind(U'.');
    if (dot == std::u32string_view::npos || dot == 0 || dot + 1 >= dom.size()) continue;
    std::u32string_view mid = dom.substr(1, dot - 1), last = dom.substr(dot + 1);
    bool ok = std::all_of(mid.begin(), mid.end(),
                          [](char32_t c) { return is_word_cp(c) || c == U'.' || c == U'-'; }) &&
              std::all_of(last.begin(), last.end(), is_word_cp);
    if (ok) return true;
  }
  return false;
}

// Returns HTML. The text is escaped as a whole before it is split, so matching sees "&lt;" and
// "&gt;" where the input had angle brackets, and the pieces can be joined again without further
// escaping.
std::string urlize_text(const std::string& text, const Value& trim_limit, const std::string& rel,
                        const std::string& target, const List& extra_schemes) {
  std::u32string t = value::utf8::decode(html_escape(text));
  // re.split(r"(\s+)"): words and the white space between them.
  std::vector<std::u32string> words;
  size_t i = 0;
  // Words and white space alternate, starting with a word that is empty if the text begins with
  // white space. The condition includes i == t.size() so that an empty text, or the place after
  // trailing white space, still yields its empty last word.
  while (i <= t.size()) {
    size_t j = i;
    while (j < t.size() && !value::text::is_space(t[j])) ++j;
    words.push_back(t.substr(i, j - i));
    if (j >= t.size()) break;
    size_t k = j;
    while (k < t.size() && value::text::is_space(t[k])) ++k;
    words.push_back(t.substr(j, k - j));
    i = k;
  }
  std::string rel_attr = rel.empty() ? "" : " rel=\"" + html_escape(rel) + "\"";
  std::string target_attr = target.empty() ? "" : " target=\"" + html_escape(target) + "\"";
  // Shortens only the visible link text; the href keeps the full address. The limit counts code
  // points of the escaped text, and the dots come on top: with a limit of 10, a word of 12 becomes
  // 10 characters plus "...". A negative limit is raised to 0, leaving just the dots.
  auto trim_url = [&](const std::u32string& x) {
    if (!trim_limit.is_null()) {
      long long lim = index_arg(trim_limit);
      if (static_cast<long long>(x.size()) > lim) {
        return value::utf8::encode(
                   std::u32string_view(x).substr(0, static_cast<size_t>(std::max(0LL, lim)))) +
               "...";
      }
    }
    return value::utf8::encode(x);
  };
  auto ends_with = [](const std::u32string& s, std::u32string_view e) {
    return s.size() >= e.size() && std::u32string_view(s).substr(s.size() - e.size()) == e;
  };
  auto count = [](const std::u32string& s, std::u32string_view sub) {
    size_t n = 0;
    for (size_t f = s.find(sub); f != std::u32string::npos; f = s.find(sub, f + sub.size())) ++n;
    return n;
  };
  std::string out;
  for (size_t w = 0; w < words.size(); ++w) {
    std::u32string middle = words[w], head, tail;
    // ^([(<]|&lt;)+
    size_t h = 0;
    // h never passes the end of middle, because a match of "&lt;" proves that four characters are
    // there. That keeps substr from throwing, as it accepts a start equal to the size.
    while (true) {
      if (h < middle.size() && (middle[h] == U'(' || middle[h] == U'<')) {
        ++h;
      } else if (std::u32string_view(middle).substr(h, 4) == U"&lt;") {
        h += 4;
      } else {
        break;
      }
    }
    head = middle.substr(0, h);
    middle = middle.substr(h);
    // ([)>.,\n]|&gt;)+$
    if (ends_with(middle, U")") || ends_with(middle, U">") || ends_with(middle, U".") ||
        ends_with(middle, U",") || ends_with(middle, U"\n") || ends_with(middle, U"&gt;")) {
      // Walks back over the closing punctuation, taking "&gt;" as one unit of four characters. A
      // ';' that does not end "&gt;" stops the walk, so other entities stay whole in the word.
      size_t e = middle.size();
      while (e > 0) {
        char32_t c = middle[e - 1];
        if (c == U')' || c == U'>' || c == U'.' || c == U',' || c == U'\n') {
          --e;
        } else if (e >= 4 && std::u32string_view(middle).substr(e - 4, 4) == U"&gt;") {
          e -= 4;
        } else {
          break;
        }
      }
      tail = middle.substr(e);
      middle = middle.substr(0, e);
    }
    const std::pair<std::u32string_view, std::u32string_view> pairs[] = {
        {U"(", U")"}, {U"<", U">"}, {U"&lt;", U"&gt;"}};
    for (const auto& [open, close] : pairs) {
      size_t start_count = count(middle, open);
      if (start_count <= count(middle, close)) continue;
      size_t times = std::min(start_count, count(tail, close));
      for (size_t k = 0; k < times; ++k) {
        // Everything up to and including the closer moves, so punctuation that stood before it
        // keeps its place: a tail of ".)" goes back as a whole.
        size_t end_index = tail.find(close) + close.size();
        middle += tail.substr(0, end_index);
        tail = tail.substr(end_index);
      }
    }
    std::string m8 = value::utf8::encode(middle);
    std::string result;
    if (is_url(middle)) {
      std::string href = (starts_with_ci(middle, U"https://") || starts_with_ci(middle, U"http://"))
                             ? m8
                             : "https://" + m8;
      // Only the exact lower-case scheme counts as one here, as Jinja2 checks it.
      if (!(m8.rfind("https://", 0) == 0 || m8.rfind("http://", 0) == 0)) href = "https://" + m8;
      result =
          "<a href=\"" + href + "\"" + rel_attr + target_attr + ">" + trim_url(middle) + "</a>";
    } else if (m8.rfind("mailto:", 0) == 0 && is_email(std::u32string_view(middle).substr(7))) {
      // The href keeps "mailto:" while the visible text drops its seven characters. The rel and
      // target attributes and the length limit apply to URLs, not to mail links.
      result = "<a href=\"" + m8 + "\">" + m8.substr(7) + "</a>";
    } else if (m8.find('@') != std::string::npos && m8.rfind("www.", 0) != 0 &&
               m8.find(':') == std::string::npos && is_email(middle)) {
      result = "<a href=\"mailto:" + m8 + "\">" + m8 + "</a>";
    } else {
      result = m8;
      for (const Value& scheme : extra_schemes) {
        const std::string_view s = scheme.as_text();
        // A word equal to the bare scheme stays plain text, so "tel:" alone is not linked but
        // "tel:123" is. If several schemes match, each writes the same link, so their order does
        // not matter.
        if (m8 != s && m8.rfind(s, 0) == 0) {
          result = "<a href=\"" + m8 + "\"" + rel_attr + target_attr + ">" + m8 + "</a>";
        }
      }
    }
    out += value::utf8::encode(head) + result + value::utf8::encode(tail);
  }
  return out;
}

// --- wordwrap (textwrap.wrap with expand_tabs and replace_whitespace off) ------------------

// textwrap's white space is ASCII only.
bool wrap_space(char32_t c) {
  return c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U' ';
}
bool wrap_word(char32_t c) {
  return is_word_cp(c);
}
// Word characters except decimal digits, so an underscore counts as a letter. This is what keeps
// "2019-05" from breaking at its hyphen.
bool wrap_letter(char32_t c) {
  return is_word_cp(c) && !value::text::is_decimal(c);
}
bool wrap_punct(char32_t c) {
  return wrap_word(c) || c == U'!' || c == U'"' || c == U'\'' || c == U'&' || c == U'.' ||
         c == U',' || c == U'?';
}

// textwrap's wordsep_re, matched by hand: runs of white space, em-dashes between words, and
// words that may break after a hyphen between letters.
std::vector<std::u32string> wrap_chunks(const std::u32string& t, bool break_on_hyphens) {
  // The chunks are non-empty and give back the input exactly when joined, white space included.
  // text_wrap relies on this, as it drops only the blanks it chooses to drop.
  std::vector<std::u32string> chunks;
  size_t n = t.size(), i = 0;
  // Reading past the end gives NUL, which is neither a letter nor a hyphen, so the lookahead for a
  // hyphen break simply fails near the end of the text.
  auto at = [&](size_t k) { return k < n ? t[k] : U'\0'; };
  // -{2,}(?=\w) at k: the length of the dash run, or 0.
  auto em_dash = [&](size_t k) -> size_t {
    size_t j = k;
    while (j < n && t[j] == U'-') ++j;
    return (j - k >= 2 && j < n && wrap_word(t[j])) ? j - k : 0;
  };
  while (i < n) {
    size_t j = i;
    if (wrap_space(t[i])) {
      while (j < n && wrap_space(t[j])) ++j;
    } else if (!break_on_hyphens) {
      while (j < n && !wrap_space(t[j])) ++j;
    } else if (i > 0 && wrap_punct(t[i - 1]) && em_dash(i) > 0) {
      // A dash run between words becomes a chunk of its own: "one--two" gives "one", "--" and
      // "two". At the start of the text there is no character before it, so "--flag" stays one
      // word.
      j = i + em_dash(i);
    } else {
      // The shortest run of non-space characters followed by one of the endings.
      size_t k = i + 1;
      while (true) {
        // hyphenated word: text[i:k] then '-', preceded by two letters or letter-letter-,
        // followed by letter, optional '-', letter.
        if (at(k) == U'-' && !wrap_space(at(k - 1))) {
          // In "well-known" the hyphen at k = 4 has "ll" behind and "kn" ahead, so the chunk is
          // "well-". "e-mail" stays whole because only one letter comes before the hyphen. The
          // look behind may reach back before i, into the previous chunk.
          bool behind =
              (k >= 2 && wrap_letter(at(k - 1)) && wrap_letter(at(k - 2))) ||
              (k >= 3 && wrap_letter(at(k - 1)) && at(k - 2) == U'-' && wrap_letter(at(k - 3)));
          bool ahead = wrap_letter(at(k + 1)) &&
                       (wrap_letter(at(k + 2)) || (at(k + 2) == U'-' && wrap_letter(at(k + 3))));
          if (behind && ahead && k + 1 <= n) {
            j = k + 1;
            break;
          }
        }
        if (k >= n || wrap_space(t[k])) {
          j = k;
          break;
        }
        if (wrap_punct(t[k - 1]) && em_dash(k) > 0) {
          j = k;
          break;
        }
        ++k;
      }
    }
    chunks.push_back(t.substr(i, j - i));
    i = j;
  }
  return chunks;
}

// Fills each line greedily with chunks until the next one would exceed width, counted in code
// points. The width is checked first because an empty line always has room for at least one
// character, and without that a long chunk could be cut into empty pieces forever.
std::vector<std::string> text_wrap(const std::string& line, long long width, bool break_long,
                                   bool break_on_hyphens) {
  if (width <= 0) {
    throw value::InvalidValue("invalid width " + std::to_string(width) + " (must be > 0)");
  }
  std::vector<std::u32string> chunks = wrap_chunks(value::utf8::decode(line), break_on_hyphens);
  // Reversed so that the next chunk is at the back, where it can be taken off or replaced cheaply.
  std::reverse(chunks.begin(), chunks.end());
  auto blank = [](const std::u32string& c) {
    return std::all_of(c.begin(), c.end(), value::text::is_space);
  };
  auto len_of = [](const std::u32string& c) { return static_cast<long long>(c.size()); };
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> cur;
    long long cur_len = 0;
    // White space at a line break is dropped, but before the first output line it is kept, so the
    // indentation of the source line survives.
    if (blank(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty()) {
      long long l = len_of(chunks.back());
      if (cur_len + l > width) break;
      cur.push_back(chunks.back());
      chunks.pop_back();
      cur_len += l;
    }
    // Only a chunk wider than a whole line is handled here. One that merely does not fit in the
    // space left waits for the next line.
    if (!chunks.empty() && len_of(chunks.back()) > width) {
      // _handle_long_word
      long long space_left = width < 1 ? 1 : width - cur_len;
      if (break_long) {
        std::u32string chunk = chunks.back();
        long long end = space_left;
        if (break_on_hyphens && len_of(chunk) > space_left) {
          size_t limit = static_cast<size_t>(std::max(0LL, space_left));
          size_t hyphen = limit == 0 ? std::u32string::npos
                                     : std::u32string_view(chunk).substr(0, limit).rfind(U'-');
          // Prefers to cut after the last hyphen that fits, unless nothing but hyphens comes
          // before it. "123-4567" at width 6 has its hyphen at index 3, so end becomes 4 and the
          // pieces are "123-" and "4567" instead of "123-45" and "67".
          if (hyphen != std::u32string::npos && hyphen > 0 &&
              std::any_of(chunk.begin(), chunk.begin() + static_cast<long long>(hyphen),
                          [](char32_t c) { return c != U'-'; })) {
            end = static_cast<long long>(hyphen) + 1;
          }
        }
        // On a line that is already full end is 0: an empty piece is added, to be dropped as blank
        // below, and the chunk stays whole for the next line.
        size_t e = static_cast<size_t>(std::clamp<long long>(end, 0, len_of(chunk)));
        cur.push_back(chunk.substr(0, e));
        chunks.back() = chunk.substr(e);
      } else if (cur.empty()) {
        // Without breaking, an overlong chunk gets a line to itself and exceeds the width. It is
        // taken only when the line is empty; otherwise the current line is finished first.
        cur.push_back(chunks.back());
        chunks.pop_back();
      }
    }
    // Drops a blank last chunk, so a source line of white space alone produces no output lines at
    // all.
    if (!cur.empty() && blank(cur.back())) cur.pop_back();
    if (!cur.empty()) {
      std::u32string l;
      for (const auto& c : cur) l += c;
      lines.push_back(value::utf8::encode(l));
    }
  }
  return lines;
}

// --- striptags -----------------------------------------------------------------------------

std::string unescape_entities(const std::string& s) {
  // Names are matched exactly, case included, and the replacements are UTF-8 bytes. A name not in
  // this table stays in the text as written.
  static const std::pair<const char*, const char*> kNamed[] = {
      {"amp", "&"},
      {"lt", "<"},
      {"gt", ">"},
      {"quot", "\""},
      {"apos", "'"},
      {"nbsp", "\xc2\xa0"},
      {"copy", "\xc2\xa9"},
      {"reg", "\xc2\xae"},
      {"raquo", "\xc2\xbb"},
      {"laquo", "\xc2\xab"},
      {"hellip", "\xe2\x80\xa6"},
      {"mdash", "\xe2\x80\x94"},
      {"ndash", "\xe2\x80\x93"},
      {"euro", "\xe2\x82\xac"},
  };
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    size_t semi = s.find(';', i);
    // A semicolon further than 32 bytes away is not taken as the end of an entity, and the '&' is
    // copied as plain text.
    if (semi != std::string::npos && semi - i <= 32) {
      std::string name = s.substr(i + 1, semi - i - 1);
      if (!name.empty() && name[0] == '#') {
        bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
        std::string digits = name.substr(hex ? 2 : 1);
        bool ok = !digits.empty() && std::all_of(digits.begin(), digits.end(), [&](char c) {
          return hex ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                     : std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
        // Eight digits are at most 0xffffffff in hexadecimal, so the value fits to_int64. Longer
        // references are left as text.
        if (ok && digits.size() <= 8) {
          auto cp = static_cast<unsigned long>(Int::parse(digits, hex ? 16 : 10).to_int64());
          // Zero, surrogates and values above the Unicode range have no valid character to encode,
          // so U+FFFD replaces them. "&#65;" and "&#x41;" both give "A".
          if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
          value::utf8::append(out, static_cast<char32_t>(cp));
          i = semi + 1;
          continue;
        }
      }
      bool found = false;
      for (const auto& [n, rep] : kNamed) {
        if (name == n) {
          out += rep;
          i = semi + 1;
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    // Copies just the '&' and goes on with the next byte. Decoded output is never read again, so
    // "&amp;lt;" ends as "&lt;", not as "<".
    out += s[i++];
  }
  return out;
}

// Comments go before tags because a comment may contain '>': "a<!-- x > y -->b" becomes "ab",
// whereas removing tags first would leave " y -->b" behind. Entities are decoded last, so
// "&lt;b&gt;" survives as the text "<b>" and the result is plain text, not markup.
std::string strip_tags(std::string s) {
  for (const auto& [open, close] : {std::pair<std::string, std::string>{"<!--", "-->"},
                                    std::pair<std::string, std::string>{"<", ">"}}) {
    std::string out;
    size_t pos = 0;
    while (true) {
      size_t b = s.find(open, pos);
      if (b == std::string::npos) break;
      size_t e = s.find(close, b + open.size());
      // An opening without its close ends the pass, and the rest of the text is kept as it is.
      if (e == std::string::npos) break;
      out += s.substr(pos, b - pos);
      pos = e + close.size();
    }
    out += s.substr(pos);
    s = out;
  }
  // " ".join(s.split()): an ASCII text's runs of white space (\t to \r, \x1c to space)
  // collapse in place; the rest splits on Unicode's.
  std::string joined;
  if (value::text::is_ascii(s)) {
    auto space = [](char c) { return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20); };
    bool gap = false;
    for (char c : s) {
      if (space(c)) {
        // A gap is only noted here and written before the next visible character. Leading white
        // space is ignored while joined is empty, and trailing white space is never written.
        gap = !joined.empty();
      } else {
        if (gap) joined += ' ';
        gap = false;
        joined += c;
      }
    }
  } else {
    for (const Value& w : lib::split(s, Value(), -1, false)) {
      if (!joined.empty()) joined += ' ';
      joined += w.as_text();
    }
  }
  return unescape_entities(joined);
}

}  // namespace

Value f_striptags(Runtime&, const Value& v, const Args& a) {
  a.bind("do_striptags", Params<0>{}, 0, 1);
  return Value(strip_tags(to_text(v)));
}

Value f_urlize(Runtime&, const Value& v, const Args& a) {
  auto p = a.bind("do_urlize",
                  Params<5>{"trim_url_limit", "nofollow", "target", "rel", "extra_schemes"}, 0, 2);
  // A set, so a token given in rel and also added here appears once. "noopener" is added whatever
  // the arguments are.
  value::Set rel_parts;
  std::vector<std::string> rels;
  auto add_rel = [&](const std::string& s) {
    for (const Value& w : lib::split(s, Value(), -1, false)) rel_parts.insert(w);
  };
  if (p[3] && !p[3]->is_null()) add_rel(to_text(*p[3]));
  if (flag(p[1])) rel_parts.insert(Value("nofollow"));
  add_rel("noopener");
  // Sorting makes the attribute independent of the order of insertion: rel "me" with nofollow set
  // gives "me nofollow noopener".
  List sorted = rel_parts.items();
  std::sort(sorted.begin(), sorted.end(),
            [](const Value& x, const Value& y) { return x.as_text() < y.as_text(); });
  std::string rel;
  for (const Value& r : sorted) rel += (rel.empty() ? "" : " ") + r.as_text();
  std::string target = p[2] && !p[2]->is_null() ? to_text(*p[2]) : "";
  List schemes;
  if (p[4] && !p[4]->is_null()) {
    for (const Value& s : iterate(*p[4])) {
      std::string t = to_text(s);
      // ^([\w.+-]{2,}:(/){0,2})$
      size_t colon = t.find(':');
      bool ok = colon != std::string::npos && colon >= 2;
      std::u32string head = value::utf8::decode(t.substr(0, ok ? colon : 0));
      ok = ok && std::all_of(head.begin(), head.end(), [](char32_t c) {
             return is_word_cp(c) || c == U'.' || c == U'+' || c == U'-';
           });
      std::string rest = ok ? t.substr(colon + 1) : "";
      ok = ok && rest.size() <= 2 && rest.find_first_not_of('/') == std::string::npos;
      // The first bad prefix raises the error before any of the text is converted, so no partial
      // result is returned.
      if (!ok) throw FilterArgumentError(s.repr() + " is not a valid URI scheme prefix.");
      schemes.push_back(Value(t));
    }
  }
  return Value(urlize_text(to_text(v), or_none(p[0]), rel, target, schemes));
}

// Wraps each source line separately, so existing line breaks are kept as breaks, but wrapstring is
// written for them as well as for the new ones. Without that argument the environment's newline
// sequence is used.
Value f_wordwrap(Runtime& rt, const Value& v, const Args& a) {
  auto p = a.bind("do_wordwrap",
                  Params<4>{"width", "break_long_words", "wrapstring", "break_on_hyphens"}, 0, 2);
  long long width = p[0] ? index_arg(*p[0]) : 79;
  std::string wrap = p[2] && !p[2]->is_null() ? to_text(*p[2]) : rt.options().newline_sequence;
  std::string out;
  bool first_line = true;
  check_defined(v);
  // The value is not converted to text here, unlike in the two filters above: a number or list is
  // reported as lacking splitlines, the method Python would call on it.
  if (!v.is_text()) {
    no_attribute(v, "splitlines");
  }
  const std::string_view text = v.as_text();
  for (auto line : value::text::split_lines(text)) {
    // The separator depends on the source line, not on what it yields. An empty line gives nothing
    // from text_wrap, yet "a\n\nb" still gets two separators and keeps its blank line.
    if (!first_line) out += wrap;
    first_line = false;
    bool first = true;
    for (const std::string& l :
         text_wrap(std::string(line), width, flag(p[1], true), flag(p[3], true))) {
      if (!first) out += wrap;
      first = false;
      out += l;
    }
  }
  return Value(std::move(out));
}

}  // namespace jinja::lib
