// Keeps the tools library non-empty before any tool exists.
