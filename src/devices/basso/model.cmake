halcy_product_setting(HALCY_PRODUCT_ID_BASSO kProductIdBasso "0x0B01" "USB product id of the Basso")
