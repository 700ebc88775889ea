// The one translation unit that compiles Boost.Asio and its SSL layer for the whole program.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
