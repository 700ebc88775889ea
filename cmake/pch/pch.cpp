// The unit that the shared precompiled headers are built for (cmake/precompiled_headers.cmake);
// it defines nothing.
