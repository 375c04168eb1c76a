// Asio's compiled parts, in this one file (BOOST_ASIO_SEPARATE_COMPILATION).
// Its TLS context still calls OpenSSL functions that 3.0 deprecated (the RSA
// and DH ones of the key and parameter loaders the server never uses), so
// this file alone is built against the 1.1.1 interface; the server's own code
// uses the 3.0 one.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
