// error.cpp: PLACEHOLDER.
