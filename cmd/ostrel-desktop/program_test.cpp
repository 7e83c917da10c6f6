// Process tests come next.
