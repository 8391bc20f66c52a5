// host.cpp: PLACEHOLDER.
