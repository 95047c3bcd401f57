// placeholder until the shell is written
