// The one translation unit that compiles Boost.Beast for the whole program.
#include <boost/beast/src.hpp>
