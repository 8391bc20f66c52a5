// file.cpp: PLACEHOLDER.
