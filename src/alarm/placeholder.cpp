// OPC component layer.
