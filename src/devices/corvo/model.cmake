halcy_product_setting(HALCY_PRODUCT_ID_CORVO kProductIdCorvo "0x0C01" "USB product id of the Corvo")
