// Boost.Asio and Boost.Beast compiled once for the whole program. Every translation unit that
// includes them is built with BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION
// (the target kelm_boost_net gives both to whatever links it), so their non-template code is compiled
// here instead of in each room of the server, the client and the tests.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
