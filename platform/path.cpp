// path.cpp: PLACEHOLDER.
