// placeholder until this script is written
