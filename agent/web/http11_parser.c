/* The request-head state machine (see http11_parser.h).
 *
 * Accepted grammar, with the choices this parser makes:
 *   request-line = method SP target SP version CRLF
 *   method       = 1 to 20 of A-Z 0-9 $ - _ .
 *   target       = "*" | scheme ":" uri-chars | "/" path [";" params] ["?" query]
 *                  each optionally followed by "#" fragment
 *   scheme       = zero or more of letters, digits, + - .
 *   uri-chars    = any byte but CTL (0-31, 127), SP, '"', '<', '>', '#';
 *                  '%' only as the start of two hexadecimal digits
 *   version      = "HTTP/" 1*DIGIT "." 1*DIGIT
 *   header-line  = token ":" *SP value CRLF, the value being every byte up to
 *                  the CR (tabs, NUL and bare LF included, trailing blanks kept)
 *   head         = request-line *header-line CRLF
 * Exactly one space separates the parts of the request line, the request
 * line must end in CR LF, and continuation lines (a header line beginning
 * with a blank) are refused.
 */
#include "http11_parser.h"

#include <stdio.h>
#include <stdlib.h>

/* States. Only 0, 1 and 57 mean something outside this file. */
enum {
  /* The order of this list is part of the machine, because http_parser_execute steps with ++cs and
     cs -= 2. Every target state that allows escapes is followed directly by its pct1 and pct2:
     s_path is 9, goes to 10 and 11 and returns to 9. The pairs t1, t2 and t2, p are neighbours for
     the same reason, as is each version start state and its digit state. A state inserted inside
     such a run breaks those steps. */
  s_error = HTTP_PARSER_ERROR_STATE,
  s_start = HTTP_PARSER_START_STATE,
  s_method,
  s_target_start,
  s_star,
  s_scheme,
  s_absolute,
  s_absolute_pct1,
  s_absolute_pct2,
  s_path,
  s_path_pct1,
  s_path_pct2,
  s_params,
  s_params_pct1,
  s_params_pct2,
  s_query,
  s_query_pct1,
  s_query_pct2,
  s_fragment_start,
  s_fragment,
  s_fragment_pct1,
  s_fragment_pct2,
  s_version_h,
  s_version_t1,
  s_version_t2,
  s_version_p,
  s_version_slash,
  s_version_major_start,
  s_version_major,
  s_version_minor_start,
  s_version_minor,
  s_request_line_lf,
  s_header_start,
  s_field_name,
  s_value_start,
  s_value,
  s_header_lf,
  s_head_end_lf,
  s_last_intermediate,
  s_done = HTTP_PARSER_DONE_STATE
};

/* The intermediate states must not run into the completed state's number. */
_Static_assert(s_last_intermediate <= s_done, "intermediate states overlap the completed state");

/* Compared with the distance from the method's first byte. With 20 letters from offset 0, a space
   at offset 20 is tested first and ends the method; any other byte there is refused, leaving 20
   bytes consumed. */
enum { kMaxMethodLength = 20 };

/* Does not return, so nothing after a failed check runs. The death tests match the "http11_parser"
   prefix and the explanation. */
static void contract_failure(const char* condition, const char* explanation) {
  fprintf(stderr, "http11_parser: assertion \"%s\" failed: %s\n", condition, explanation);
  abort();
}

/* Always checked, whatever the build: a breach is a programming error that
 * must not go on to read or report outside the caller's buffer. */
#define PARSER_CHECK(condition, explanation)                     \
  do {                                                           \
    if (!(condition)) contract_failure(#condition, explanation); \
  } while (0)

static int is_digit(unsigned c) { return c >= '0' && c <= '9'; }

static int is_alpha(unsigned c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

static int is_hex(unsigned c) {
  return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

static int is_method_char(unsigned c) {
  return (c >= 'A' && c <= 'Z') || is_digit(c) || c == '$' || c == '-' || c == '_' || c == '.';
}

/* There is no separate rule for the first character, so "0:" begins an absolute URI just as "s:"
   does. */
static int is_scheme_char(unsigned c) {
  return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

/* Colon, space, tab and CR are not in the set. That is how a name ends at its colon, and why a
   blank before the colon or at the start of a line is refused. */
static int is_token_char(unsigned c) {
  if (is_alpha(c) || is_digit(c)) return 1;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return 1;
    default:
      return 0;
  }
}

/* A byte that may stand for itself in a target; '%' is handled apart. */
static int is_uri_char(unsigned c) {
  if (c >= 128) return 1;
  if (c <= 32 || c == 127) return 0;
  /* '#' and '%' are left out, so a state that gives them a meaning must test for them before it
     asks here. ';' and '?' are accepted, so s_path must look for them first or they would pass as
     part of the path. */
  return c != '"' && c != '<' && c != '>' && c != '#' && c != '%';
}

/* Usable only where `parser` and `data` are in scope. The offset is added to the buffer of the
   current call, so the pointer is right even if the buffer has moved since the element began. The
   arguments are not evaluated when the callback is null. */
#define CALL_ELEMENT(callback, start, length)                                               \
  do {                                                                                      \
    if (parser->callback != NULL) parser->callback(parser->data, data + (start), (length)); \
  } while (0)

/* Has to run before the first http_parser_execute: in a zero-filled record the state is 0, the
   error state, and execute would return 0 without reading a byte. query_offset needs no reset
   because each way into s_query assigns it. */
int http_parser_init(http_parser* parser) {
  parser->state = s_start;
  parser->body_start = 0;
  parser->content_length = 0;
  parser->nread = 0;
  parser->mark = 0;
  parser->field_start = 0;
  parser->field_len = 0;
  return 1;
}

/* Under the contract `off` equals nread on entry, so adding the distance travelled leaves nread
   equal to the new position. Callbacks fire as soon as their element ends, so a head that is
   refused later has already reported its earlier elements. */
size_t http_parser_execute(http_parser* parser, const char* data, size_t len, size_t off) {
  PARSER_CHECK(data != NULL, "no buffer");
  /* With a larger offset the loop would be skipped and len - off, being unsigned, would wrap round
     to a huge count. */
  PARSER_CHECK(off <= len, "offset past end of buffer");
  PARSER_CHECK(len >= 1, "empty buffer");
  /* This reads one byte beyond `len`, so that byte must belong to the caller's buffer, as it does
     with std::string::data(). */
  PARSER_CHECK(data[len] == '\0', "pointer does not end on NUL");

  /* The state is worked on in a local and stored only at `checked`, so a callback that looks at
     the record sees state and nread as they were before this call. */
  int cs = parser->state;
  size_t pos = off;
  if (cs == s_error || cs == s_done) goto checked; /* nothing more to parse */

  for (; pos < len; ++pos) {
    const unsigned c = (unsigned char)data[pos];
    switch (cs) {
      case s_start:
        if (!is_method_char(c)) goto refused;
        parser->mark = pos;
        cs = s_method;
        break;
      case s_method:
        if (c == ' ') {
          CALL_ELEMENT(on_method, parser->mark, pos - parser->mark);
          cs = s_target_start;
        } else if (!is_method_char(c) || pos - parser->mark >= kMaxMethodLength) {
          goto refused;
        }
        break;

      case s_target_start:
        /* Stays at the start of the target until on_uri has fired, across any path, params and
           query. */
        parser->mark = pos;
        if (c == '*') {
          cs = s_star;
        } else if (c == '/') {
          cs = s_path;
        } else if (c == ':') {
          /* A leading colon is an empty scheme: ":x;y" is taken as an absolute URI. */
          cs = s_absolute;
        } else if (is_scheme_char(c)) {
          cs = s_scheme;
        } else {
          goto refused;
        }
        break;
      case s_star:
        if (c == ' ') {
          CALL_ELEMENT(on_uri, parser->mark, pos - parser->mark);
          cs = s_version_h;
        } else if (c == '#') {
          CALL_ELEMENT(on_uri, parser->mark, pos - parser->mark);
          cs = s_fragment_start;
        } else {
          goto refused;
        }
        break;
      case s_scheme:
        if (c == ':') {
          cs = s_absolute;
        } else if (!is_scheme_char(c)) {
          goto refused;
        }
        break;
      case s_absolute:
        if (c == ' ') {
          /* An absolute URI is not split up. ';' and '?' pass as ordinary bytes, so neither
             on_path nor on_query fires for it. */
          CALL_ELEMENT(on_uri, parser->mark, pos - parser->mark);
          cs = s_version_h;
        } else if (c == '#') {
          CALL_ELEMENT(on_uri, parser->mark, pos - parser->mark);
          cs = s_fragment_start;
        } else if (c == '%') {
          cs = s_absolute_pct1;
        } else if (!is_uri_char(c)) {
          goto refused;
        }
        break;
      case s_path:
        if (c == ';') {
          /* The path ends at the first ';' and s_params does not report it again: "/p;a;b?q" gives
             the path "/p" and the query "q". */
          CALL_ELEMENT(on_path, parser->mark, pos - parser->mark);
          cs = s_params;
        } else if (c == '?') {
          CALL_ELEMENT(on_path, parser->mark, pos - parser->mark);
          /* Kept apart from mark, which still has to hold the start of the target for on_uri. */
          parser->query_offset = pos + 1;
          cs = s_query;
        } else if (c == ' ' || c == '#') {
          CALL_ELEMENT(on_path, parser->mark, pos - parser->mark);
          CALL_ELEMENT(on_uri, parser->mark, pos - parser->mark);
          cs = c == ' ' ? s_version_h : s_fragment_start;
        } else if (c == '%') {
          cs = s_path_pct1;
        } else if (!is_uri_char(c)) {
          goto refused;
        }
        break;
      case s_params:
        if (c == '?') {
          parser->query_offset = pos + 1;
          cs = s_query;
        } else if (c == ' ' || c == '#') {
          CALL_ELEMENT(on_uri, parser->mark, pos - parser->mark);
          cs = c == ' ' ? s_version_h : s_fragment_start;
        } else if (c == '%') {
          cs = s_params_pct1;
        } else if (!is_uri_char(c)) {
          goto refused;
        }
        break;
      case s_query:
        if (c == ' ' || c == '#') {
          /* For "/a?" the end and query_offset are the same position, which gives length 0. */
          CALL_ELEMENT(on_query, parser->query_offset, pos - parser->query_offset);
          CALL_ELEMENT(on_uri, parser->mark, pos - parser->mark);
          cs = c == ' ' ? s_version_h : s_fragment_start;
        } else if (c == '%') {
          cs = s_query_pct1;
        } else if (!is_uri_char(c)) {
          goto refused;
        }
        break;
      case s_fragment_start:
        if (c == ' ') {
          CALL_ELEMENT(on_fragment, pos, 0);
          cs = s_version_h;
        } else if (c == '%' || is_uri_char(c)) {
          /* The target has been reported by now, so mark is free for the fragment. */
          parser->mark = pos;
          cs = c == '%' ? s_fragment_pct1 : s_fragment;
        } else {
          goto refused;
        }
        break;
      case s_fragment:
        if (c == ' ') {
          CALL_ELEMENT(on_fragment, parser->mark, pos - parser->mark);
          cs = s_version_h;
        } else if (c == '%') {
          cs = s_fragment_pct1;
        } else if (!is_uri_char(c)) {
          goto refused;
        }
        break;

      /* A percent escape: two hexadecimal digits, then back to the part of
       * the target it stands in. */
      case s_absolute_pct1:
      case s_path_pct1:
      case s_params_pct1:
      case s_query_pct1:
      case s_fragment_pct1:
        if (!is_hex(c)) goto refused;
        ++cs;
        break;
      case s_absolute_pct2:
      case s_path_pct2:
      case s_params_pct2:
      case s_query_pct2:
      case s_fragment_pct2:
        if (!is_hex(c)) goto refused;
        /* Undoes the step for '%' and the one for the first digit, for example from s_query_pct2
           (17) to s_query (15). Nothing is decoded; callbacks receive the escape as it was sent. */
        cs -= 2;
        break;

      case s_version_h:
        if (c != 'H') goto refused;
        parser->mark = pos;
        cs = s_version_t1;
        break;
      case s_version_t1:
      case s_version_t2:
        if (c != 'T') goto refused;
        ++cs;
        break;
      case s_version_p:
        if (c != 'P') goto refused;
        cs = s_version_slash;
        break;
      case s_version_slash:
        if (c != '/') goto refused;
        cs = s_version_major_start;
        break;
      case s_version_major_start:
      case s_version_minor_start:
        if (!is_digit(c)) goto refused;
        /* Forces at least one digit; the next state then takes any number of them. They are never
           converted to a number, so "HTTP/10.023" passes and a long run cannot overflow. */
        ++cs;
        break;
      case s_version_major:
        if (c == '.') {
          cs = s_version_minor_start;
        } else if (!is_digit(c)) {
          goto refused;
        }
        break;
      case s_version_minor:
        if (c == '\r') {
          /* Fires before the LF is seen: "HTTP/1.1\rX" reports its version and is then refused. */
          CALL_ELEMENT(on_version, parser->mark, pos - parser->mark);
          cs = s_request_line_lf;
        } else if (!is_digit(c)) {
          goto refused;
        }
        break;
      case s_request_line_lf:
      case s_header_lf:
        if (c != '\n') goto refused;
        cs = s_header_start;
        break;

      case s_header_start:
        if (c == '\r') {
          cs = s_head_end_lf;
        } else if (is_token_char(c)) {
          /* The name has its own offset and length because mark is needed for the value, and both
             must still be known at the CR, perhaps several calls later. */
          parser->field_start = pos;
          cs = s_field_name;
        } else {
          goto refused;
        }
        break;
      case s_field_name:
        if (c == ':') {
          parser->field_len = pos - parser->field_start;
          cs = s_value_start;
        } else if (!is_token_char(c)) {
          goto refused;
        }
        break;
      case s_value_start:
      case s_value:
        if (c == '\r') {
          /* An empty value is reported where it would have started: here. */
          const size_t start = cs == s_value ? parser->mark : pos;
          if (parser->on_field != NULL) {
            parser->on_field(parser->data, data + parser->field_start, parser->field_len,
                             data + start, pos - start);
          }
          cs = s_header_lf;
        } else if (cs == s_value_start && c != ' ') {
          /* Spaces leave the state at s_value_start and so stay out of the value; a tab is not
             skipped and begins it. */
          parser->mark = pos;
          cs = s_value;
        }
        break;
      case s_head_end_lf:
        if (c != '\n') goto refused;
        parser->body_start = pos + 1;
        /* If the buffer ends with the head, pos + 1 equals len: the pointer is to the closing NUL
           and the length is 0. */
        CALL_ELEMENT(on_head_done, pos + 1, len - (pos + 1));
        cs = s_done;
        /* The jump skips the loop's ++pos, so the LF is counted by hand: for an 18-byte head read
           in one call pos is 17 and nread becomes 18. */
        parser->nread += pos + 1 - off;
        pos = pos + 1;
        goto checked;

      default:
        PARSER_CHECK(0, "parser state out of range");
    }
  }
  parser->nread += len - off;
  goto checked;

refused:
  cs = s_error;
  /* The refused byte itself is not counted. */
  parser->nread += pos - off;

checked:
  parser->state = cs;
  PARSER_CHECK(pos <= len, "parsed past end of buffer");
  /* Catches a buffer that shrank: after 8 bytes consumed, a call with 2 bytes and offset 0 brings
     nread to 10 and stops the process. */
  PARSER_CHECK(parser->nread <= len, "nread longer than buffer");
  PARSER_CHECK(parser->body_start <= len, "body starts past end of buffer");
  /* Strictly below len, since mark is the offset of a byte that was read; body_start may equal len
     when nothing follows the head. */
  PARSER_CHECK(parser->mark < len, "mark is after buffer end");
  PARSER_CHECK(parser->field_start < len, "field starts after buffer end");
  PARSER_CHECK(parser->field_len <= len, "field has length longer than whole buffer");
  return parser->nread;
}

/* 0 covers both a fresh parser and a head that has only partly arrived. */
int http_parser_finish(http_parser* parser) {
  if (http_parser_has_error(parser)) return -1;
  return http_parser_is_finished(parser) ? 1 : 0;
}

int http_parser_has_error(http_parser* parser) { return parser->state == s_error; }

int http_parser_is_finished(http_parser* parser) { return parser->state == s_done; }
