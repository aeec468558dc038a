# Generates the compiled-in configuration and the embedded front-end table.
# Until the generator exists this produces an empty table.
set(QUENZA_GENERATED_SOURCES "")
