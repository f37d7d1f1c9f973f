# One line per fuzz target: vorn_add_fuzz(<name> DEPS <libs...>)
vorn_add_fuzz(messages_parse DEPS vorn_messages)
