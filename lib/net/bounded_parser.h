// BoundedParser is Beast's message parser with each field bounded. Beast
// keeps a field's name and value in 16-bit lengths and throws
// std::length_error from inside a read for a longer one; this parser
// refuses a field over kMaxFieldBytes with http::error::header_limit
// first, so an oversized field ends the read as an oversized head does.
// Trailer fields of a chunked body go through the same check.
//
//   BoundedParser<true> parser;            // a request; false for a reply
//   parser.header_limit(kMaxHead);         // the whole head, as before
//
// It includes Beast: only for the files that already do.
#ifndef KESTROVA_LIB_NET_BOUNDED_PARSER_H_
#define KESTROVA_LIB_NET_BOUNDED_PARSER_H_

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>

namespace kestrova::lib::net {

// The longest field name or value read; Beast holds 65,533 bytes.
inline constexpr size_t kMaxFieldBytes = 60 * 1024;

template <bool kRequest>
class BoundedParser final
    : public boost::beast::http::parser<kRequest, boost::beast::http::string_body> {
 private:
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view name_string,
                     boost::beast::string_view value, boost::beast::error_code& ec) override {
    if (name_string.size() > kMaxFieldBytes || value.size() > kMaxFieldBytes) {
      ec = boost::beast::http::error::header_limit;
      return;
    }
    this->get().insert(name, name_string, value);
  }
};

}  // namespace kestrova::lib::net

#endif  // KESTROVA_LIB_NET_BOUNDED_PARSER_H_
